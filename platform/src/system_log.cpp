#include "platform/system_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include "thread_annotations.h"

namespace platform {
namespace {

vantorq::Mutex channelMutex;
SystemLogCapture* activeCapture GUARDED_BY(channelMutex) = nullptr;
std::atomic<bool> mirrorToStderr{false};

}  // namespace

void systemLog(std::string_view line) {
  {
    vantorq::MutexLock lock(channelMutex);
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
  vantorq::MutexLock lock(channelMutex);
  previous_ = activeCapture;
  activeCapture = this;
}

SystemLogCapture::~SystemLogCapture() {
  vantorq::MutexLock lock(channelMutex);
  activeCapture = previous_;
}

std::vector<std::string> SystemLogCapture::lines() const {
  vantorq::MutexLock lock(channelMutex);
  return lines_;
}

void SystemLogCapture::clear() {
  vantorq::MutexLock lock(channelMutex);
  lines_.clear();
}

}  // namespace platform
