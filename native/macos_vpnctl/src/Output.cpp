#include "vpnctl/Output.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace vpnctl {
namespace {

// Held by Finish until the process has ended, so nothing is printed after the result line.
std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}

void writeLocked(const nlohmann::json& line) {
  const std::string text = Serialize(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  // Not exit(): the platform's threads may still be running and must not see statics torn down.
  ::_exit(code);
}

}  // namespace

std::string Serialize(const nlohmann::json& line) {
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Emit(const nlohmann::json& line) {
  std::lock_guard lock(outputMutex());
  writeLocked(line);
}

void Finish(bool ok, std::optional<std::string> status, std::optional<std::string> error) {
  nlohmann::json line = {{"ok", ok}};
  if (status) line["status"] = *status;
  if (error) line["error"] = *error;
  outputMutex().lock();
  writeLocked(line);
  endProcess(ok ? 0 : 1);
}

void ExitQuietly() {
  outputMutex().lock();
  endProcess(0);
}

}  // namespace vpnctl
