// Where the extension's path monitors come from: the netlink monitor (netlink_path_monitor.h) in
// real runs; tests may hand the host a factory of their own, such as fixed paths.
#pragma once

#include <functional>
#include <memory>

#include "platform/path_monitor.h"
#include "thread_annotations.h"

namespace platform::extension {

using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>()>;

// The factory the extension uses: netlink monitors that leave the tunnel's device out.
PathMonitorFactory defaultPathMonitorFactory();

// A monitor of a path that never changes. Thread-safe.
class FixedPathMonitor final : public PathMonitor {
 public:
  explicit FixedPathMonitor(NetworkPath path);

  void setPathUpdateHandler(UpdateHandler handler) override;
  // Delivers the path once on `queue`, unless cancelled first.
  void start(std::shared_ptr<dispatch::Queue> queue) override;
  void cancel() override;
  NetworkPath currentPath() const override;

 private:
  struct Shared;  // what a queued delivery needs, so that a cancel stops it

  const NetworkPath path_;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace platform::extension
