#include "platform/extension/path_monitors.h"

#include "platform/extension/netlink_path_monitor.h"
#include "platform/ipc/messages.h"

namespace platform::extension {

struct FixedPathMonitor::Shared {
  vantorq::Mutex mutex;
  UpdateHandler handler GUARDED_BY(mutex);
  std::shared_ptr<dispatch::Queue> queue GUARDED_BY(mutex);  // kept, as the platform's monitor does
  bool started GUARDED_BY(mutex) = false;
  bool cancelled GUARDED_BY(mutex) = false;
};

FixedPathMonitor::FixedPathMonitor(NetworkPath path)
    : path_(std::move(path)), shared_(std::make_shared<Shared>()) {}

void FixedPathMonitor::setPathUpdateHandler(UpdateHandler handler) {
  vantorq::MutexLock lock(shared_->mutex);
  shared_->handler = std::move(handler);
}

void FixedPathMonitor::start(std::shared_ptr<dispatch::Queue> queue) {
  {
    vantorq::MutexLock lock(shared_->mutex);
    if (shared_->started || shared_->cancelled || !queue) return;
    shared_->started = true;
    shared_->queue = queue;
  }
  queue->async([shared = shared_, path = path_] {
    UpdateHandler handler;
    {
      vantorq::MutexLock lock(shared->mutex);
      if (shared->cancelled) return;
      handler = shared->handler;
    }
    if (handler) handler(path);
  });
}

void FixedPathMonitor::cancel() {
  vantorq::MutexLock lock(shared_->mutex);
  shared_->cancelled = true;
  shared_->handler = nullptr;
  shared_->queue = nullptr;
}

NetworkPath FixedPathMonitor::currentPath() const {
  vantorq::MutexLock lock(shared_->mutex);
  // Unsatisfied before it has looked, as every monitor.
  return shared_->started ? path_ : NetworkPath{};
}

PathMonitorFactory defaultPathMonitorFactory() {
  return [] { return std::make_shared<NetlinkPathMonitor>(ipc::kTunnelDeviceName); };
}

}  // namespace platform::extension
