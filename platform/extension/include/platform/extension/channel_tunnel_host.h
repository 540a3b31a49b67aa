// The provider's host inside the extension process: the platform service on the other end of the
// private channel. Network settings and cancellations go to the service as messages; the packet
// flow reads and writes the TUN descriptor the service hands back with the settings' reply; path
// monitors come from a factory (the seam for the netlink monitor).
//
// Thread-safe. Settings completions run on a queue of the host's own, never on the channel's
// thread or the caller's. Create it with std::make_shared (replies hold it weakly).
#pragma once

#include <memory>
#include <optional>

#include "platform/dispatch.h"
#include "platform/extension/path_monitors.h"
#include "platform/extension/service_link.h"
#include "platform/extension/tun_packet_flow.h"
#include "platform/tunnel_provider.h"
#include "thread_annotations.h"

namespace platform::extension {

class ChannelTunnelHost final : public TunnelHost,
                                public std::enable_shared_from_this<ChannelTunnelHost> {
 public:
  ChannelTunnelHost(std::shared_ptr<ServiceLink> link, PathMonitorFactory pathMonitors);

  std::shared_ptr<const VpnProtocol> protocolConfiguration() const override;
  // Asks the service with a "setTunnelNetworkSettings" request. A reply carrying a descriptor
  // gives the packet flow its tunnel before the completion runs.
  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                SettingsCompletion completion) override;
  PacketFlow& packetFlow() override { return flow_; }
  // Tells the service with the "cancelTunnelWithError" notice; the service then stops the tunnel.
  void cancelTunnelWithError(std::optional<Error> error) override;
  std::shared_ptr<PathMonitor> makePathMonitor() override;

  // The protocol of the configuration the service starts next (from its startTunnel request).
  void setProtocolConfiguration(std::shared_ptr<const VpnProtocol> protocol);
  // A session's end: the flow lets the tunnel's descriptor go and idles.
  void releaseTunnel() { flow_.detach(); }
  TunPacketFlow& tunnelFlow() { return flow_; }

  // The error a settings reply carries: none, the decoded error, or one saying why the reply could
  // not be read.
  static std::optional<Error> settingsResult(const nlohmann::json& reply);

 private:
  // Constant after construction.
  const std::shared_ptr<ServiceLink> link_;
  const PathMonitorFactory pathMonitors_;
  const std::shared_ptr<dispatch::Queue> completionQueue_;
  TunPacketFlow flow_;

  mutable vantorq::Mutex mutex_;
  std::shared_ptr<const VpnProtocol> protocol_ GUARDED_BY(mutex_);
};

}  // namespace platform::extension
