#include "base/log.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace engine {

std::string logTimestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return stamp;
}

LogLevel logLevelNamed(std::string_view name) {
  if (name == "debug") return LogLevel::debug;
  if (name == "info") return LogLevel::info;
  if (name == "error") return LogLevel::error;
  if (name == "none") return LogLevel::none;
  return LogLevel::warning;
}

Log::Log(LogLevel level, const std::string& errorLogPath) : level_(level) {
  if (!errorLogPath.empty() && level != LogLevel::none) {
    file_ = std::fopen(errorLogPath.c_str(), "ae");
    if (file_ == nullptr) openFailure_ = std::strerror(errno);
  }
}

Log::~Log() {
  if (file_ != nullptr) std::fclose(file_);
}

void Log::write(LogLevel level, std::string_view line) {
  if (level < level_ || level_ == LogLevel::none) return;
  static constexpr const char* kNames[] = {"Debug", "Info", "Warning", "Error"};
  const std::string stamp = logTimestamp();
  vantorq::MutexLock lock(mutex_);
  std::FILE* out = file_ != nullptr ? file_ : stderr;
  std::fprintf(out, "%s [%s] %.*s\n", stamp.c_str(), kNames[static_cast<int>(level)],
               static_cast<int>(line.size()), line.data());
  std::fflush(out);
}

}  // namespace engine
