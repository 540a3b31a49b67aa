#include "platform/testing/scripted_path_monitor.h"

#include <atomic>
#include <utility>

namespace platform::testing {

struct ScriptedPathMonitor::Delivery {
  std::atomic<bool> cancelled{false};
};

ScriptedPathMonitor::ScriptedPathMonitor(NetworkPath initial)
    : current_(std::move(initial)), delivery_(std::make_shared<Delivery>()) {}

void ScriptedPathMonitor::setPathUpdateHandler(UpdateHandler handler) {
  vantorq::MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

void ScriptedPathMonitor::start(std::shared_ptr<dispatch::Queue> queue) {
  NetworkPath path;
  {
    vantorq::MutexLock lock(mutex_);
    if (started_ || delivery_->cancelled.load()) return;
    started_ = true;
    queue_ = std::move(queue);
    path = current_;
  }
  post(std::move(path));
}

void ScriptedPathMonitor::cancel() {
  vantorq::MutexLock lock(mutex_);
  delivery_->cancelled.store(true);
  // As the platform's monitor does: a cancelled monitor lets go of its queue and handler, so that
  // a host keeping the monitor keeps neither the queue's thread nor the provider's state alive.
  queue_.reset();
  handler_ = nullptr;
}

NetworkPath ScriptedPathMonitor::currentPath() const {
  vantorq::MutexLock lock(mutex_);
  return current_;
}

void ScriptedPathMonitor::deliver(NetworkPath path) {
  {
    vantorq::MutexLock lock(mutex_);
    current_ = path;
  }
  post(std::move(path));
}

void ScriptedPathMonitor::post(NetworkPath path) {
  std::shared_ptr<dispatch::Queue> queue;
  UpdateHandler handler;
  std::shared_ptr<Delivery> delivery;
  {
    vantorq::MutexLock lock(mutex_);
    if (!started_ || delivery_->cancelled.load() || !handler_) return;
    queue = queue_;
    handler = handler_;
    delivery = delivery_;
  }
  queue->async([delivery, handler = std::move(handler), path = std::move(path)] {
    if (!delivery->cancelled.load()) handler(path);
  });
}

bool ScriptedPathMonitor::isStarted() const {
  vantorq::MutexLock lock(mutex_);
  return started_;
}

bool ScriptedPathMonitor::isCancelled() const {
  return delivery_->cancelled.load();
}

}  // namespace platform::testing
