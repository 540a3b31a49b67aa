// The engine's own log: lines at or above the configured level go to the error-log file when the
// configuration names one, else to standard error. Thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include "thread_annotations.h"

namespace engine {

enum class LogLevel { debug = 0, info = 1, warning = 2, error = 3, none = 4 };

// The local time as the engine's log files show it: "2026/12/16 07:40:12".
std::string logTimestamp();

// "debug", "info", "warning", "error", "none"; anything else reads as warning.
LogLevel logLevelNamed(std::string_view name);

class Log {
 public:
  // An empty path logs to standard error. A file that cannot be opened leaves openFailure() set
  // (the instance refuses to start then) and logs to standard error meanwhile.
  Log(LogLevel level, const std::string& errorLogPath);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void write(LogLevel level, std::string_view line);
  void debug(std::string_view line) { write(LogLevel::debug, line); }
  void info(std::string_view line) { write(LogLevel::info, line); }
  void warning(std::string_view line) { write(LogLevel::warning, line); }
  void error(std::string_view line) { write(LogLevel::error, line); }
  // The system's reason when the error-log file could not be opened, else empty.
  const std::string& openFailure() const { return openFailure_; }

 private:
  const LogLevel level_;
  std::string openFailure_;
  vantorq::Mutex mutex_;
  // Set at construction; owned when not stderr. Lines are written under mutex_ so they never mix.
  std::FILE* file_ PT_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace engine
