#include "platform/system_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace platform {
namespace {

std::mutex channelMutex;
SystemLogCapture* activeCapture = nullptr;  // guarded by channelMutex
std::atomic<bool> mirrorToStderr{false};

}  // namespace

void systemLog(std::string_view line) {
  {
    std::lock_guard lock(channelMutex);
    if (activeCapture != nullptr) activeCapture->lines_.emplace_back(line);
  }
  // The line is data, never a format.
  syslog(LOG_USER | LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  if (mirrorToStderr.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

void setSystemLogMirrorToStderr(bool enabled) {
  mirrorToStderr.store(enabled);
}

SystemLogCapture::SystemLogCapture() {
  std::lock_guard lock(channelMutex);
  previous_ = activeCapture;
  activeCapture = this;
}

SystemLogCapture::~SystemLogCapture() {
  std::lock_guard lock(channelMutex);
  activeCapture = previous_;
}

std::vector<std::string> SystemLogCapture::lines() const {
  std::lock_guard lock(channelMutex);
  return lines_;
}

void SystemLogCapture::clear() {
  std::lock_guard lock(channelMutex);
  lines_.clear();
}

}  // namespace platform
