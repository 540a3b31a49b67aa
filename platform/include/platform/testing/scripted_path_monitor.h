// A path monitor that tests drive: deliver() sets the current path and hands it to the update
// handler on the monitor's queue, as the platform does when the network changes. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "platform/path_monitor.h"
#include "thread_annotations.h"

namespace platform::testing {

class ScriptedPathMonitor final : public PathMonitor {
 public:
  explicit ScriptedPathMonitor(NetworkPath initial = {});

  void setPathUpdateHandler(UpdateHandler handler) override;
  // Delivers the current path, as the platform's monitor does when it starts.
  void start(std::shared_ptr<dispatch::Queue> queue) override;
  void cancel() override;
  NetworkPath currentPath() const override;

  // The path changes: it becomes current, and a started, uncancelled monitor delivers it.
  void deliver(NetworkPath path);

  bool isStarted() const;
  bool isCancelled() const;

 private:
  struct Delivery;  // shared with queued deliveries, so a cancel stops those not yet run
  void post(NetworkPath path);

  mutable vantorq::Mutex mutex_;
  NetworkPath current_ GUARDED_BY(mutex_);
  UpdateHandler handler_ GUARDED_BY(mutex_);
  std::shared_ptr<dispatch::Queue> queue_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
  // Constant after construction.
  const std::shared_ptr<Delivery> delivery_;
};

}  // namespace platform::testing
