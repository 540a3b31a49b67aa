// The system's network path as the provider watches it: snapshots of the path (status, address
// families, kinds of interface) and a monitor that delivers a snapshot on a queue whenever the
// path changes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch.h"

namespace platform {

// Whether the path can carry traffic. Other values may arrive and must be handled.
enum class PathStatus : int {
  satisfied = 1,
  unsatisfied = 2,
  requiresConnection = 3,
};

enum class InterfaceType : int {
  other = 0,
  wifi = 1,
  cellular = 2,
  wiredEthernet = 3,
  loopback = 4,
};

// One snapshot of the path. Addresses, gateways and interface names are not part of it.
struct NetworkPath {
  PathStatus status = PathStatus::unsatisfied;
  bool supportsIPv4 = false;
  bool supportsIPv6 = false;
  std::vector<InterfaceType> interfaceTypes;  // the kinds of the interfaces the path uses

  bool usesInterfaceType(InterfaceType type) const;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// Watches all interfaces. Set the update handler, then start() on a queue: the monitor delivers
// the current path once at the start and then every change, each on that queue. After cancel()
// no further update is delivered; a handler run in progress finishes. Implementations are
// thread-safe; a monitor cannot be started again after cancel().
class PathMonitor {
 public:
  using UpdateHandler = std::function<void(const NetworkPath&)>;

  virtual ~PathMonitor() = default;

  virtual void setPathUpdateHandler(UpdateHandler handler) = 0;
  virtual void start(std::shared_ptr<dispatch::Queue> queue) = 0;
  virtual void cancel() = 0;
  // The last path the monitor knows; unsatisfied before it has looked.
  virtual NetworkPath currentPath() const = 0;
};

}  // namespace platform
