// The network backend of real runs: a TUN device per session, its addresses, MTU and peer, the
// included routes in a routing table of the tunnel's own, policy rules that keep the excluded
// routes and the extension's own traffic on the main table, and the resolver settings.
//
// Everything it changes is found again by fixed marks (the device name, the table number, the
// rule priorities, the resolver backup in the state directory), so a later run removes what a
// crashed one left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network_backend.h"
#include "platform/ipc/messages.h"
#include "platform/netlink.h"

namespace platform::service {

struct LinuxNetworkOptions {
  std::string deviceName = ipc::kTunnelDeviceName;
  std::uint32_t table = 7470;
  // Rules, in order: the extension's user looks up main, and nothing else (so its own traffic
  // never enters the tunnel); excluded destinations look up main; everything else looks up the
  // tunnel's table (and falls through to main when the table has no route).
  std::uint32_t firstRulePriority = 7460;
  std::optional<uid_t> extensionUid;
  std::filesystem::path resolverFile = "/etc/resolv.conf";
  std::filesystem::path stateDirectory;  // holds the resolver backup
  enum class Dns { automatic, file, resolved } dns = Dns::automatic;
};

class ResolverSettings;  // resolver_settings.h

class LinuxNetworkBackend : public NetworkBackend {
 public:
  explicit LinuxNetworkBackend(LinuxNetworkOptions options);
  ~LinuxNetworkBackend() override;

  std::optional<Error> apply(const std::string& session,
                             const std::optional<TunnelNetworkSettings>& settings,
                             ipc::Descriptor& packetInterface) override;
  void clear(const std::string& session) override;
  nlohmann::json describe() const override;
  std::vector<std::string> removeLeftovers() override;

 private:
  struct Device {
    ipc::Descriptor fd;
    int index = 0;
  };

  // Creates the device if needed; the reason when it cannot.
  std::optional<std::string> ensureDevice(bool& created);
  std::optional<std::string> configure(const TunnelNetworkSettings& settings);
  // Removes the session's rules, routes, addresses and resolver settings; keeps the device.
  void unconfigure();
  void removeDevice();
  // Removes the rules at priorities first + from up to (not including) first + to.
  int removeRules(std::uint32_t from, std::uint32_t to);
  std::optional<std::string> addGuardRules();
  int removeTableRoutes();

  const LinuxNetworkOptions options_;
  std::optional<netlink::Socket> socket_;
  std::string socketProblem_;
  std::unique_ptr<ResolverSettings> resolver_;
  std::optional<Device> device_;
  std::string session_;
  std::optional<TunnelNetworkSettings> applied_;
};

}  // namespace platform::service
