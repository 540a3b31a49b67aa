// The extension's path monitor: the kernel's links, addresses and routes, watched over rtnetlink.
//
// The path is satisfied when some interface that is up (and running) holds a default route;
// IPv4 (IPv6) is supported when such an interface holds an IPv4 (IPv6) default route and an
// address of that family (a global one for IPv6). The kinds are those of the interfaces holding
// default routes: Wi-Fi where the kernel marks the device wireless, cellular for WWAN devices,
// wired Ethernet, loopback, or other. The tunnel's own interface never counts.
//
// Every burst of notifications is read whole before the tables are read again, and an update is
// delivered only when the resulting path differs from the last one delivered.
#pragma once

#include <memory>
#include <string>

#include "platform/path_monitor.h"

namespace platform::extension {

class NetlinkPathMonitor final : public PathMonitor {
 public:
  explicit NetlinkPathMonitor(std::string tunnelInterface);
  ~NetlinkPathMonitor() override;
  NetlinkPathMonitor(const NetlinkPathMonitor&) = delete;
  NetlinkPathMonitor& operator=(const NetlinkPathMonitor&) = delete;

  void setPathUpdateHandler(UpdateHandler handler) override;
  // Reads the tables, delivers the path on `queue`, then watches for changes.
  void start(std::shared_ptr<dispatch::Queue> queue) override;
  void cancel() override;
  NetworkPath currentPath() const override;

  struct State;

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace platform::extension
