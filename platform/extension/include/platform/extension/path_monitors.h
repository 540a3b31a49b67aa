// Where the extension's path monitors come from. The factory is the seam for the netlink-driven
// monitor: until it arrives, every monitor reports one satisfied path (IPv4 and IPv6 over wired
// Ethernet) when it starts and never a change.
#pragma once

#include <functional>
#include <memory>

#include "platform/path_monitor.h"
#include "thread_annotations.h"

namespace platform::extension {

using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>()>;

// The factory the extension uses.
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
