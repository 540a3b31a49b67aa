// The provider side of the VPN platform: the base class a packet-tunnel provider derives from,
// and the host interface through which it reaches the platform.
//
// The platform (or a test) creates the provider in a std::shared_ptr, so that deferred work can
// hold it weakly, and calls its five entry points from its own threads. The provider reaches the
// platform only through the TunnelHost given at construction: the test doubles in
// platform/testing/ and, later, the Linux implementation are both hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/network_settings.h"
#include "platform/packet_flow.h"
#include "platform/path_monitor.h"

namespace platform {

// A dictionary from text keys to platform values: start options and provider configurations.
// JSON values keep texts, numbers and booleans apart.
using ProviderDictionary = std::map<std::string, nlohmann::json>;

// The desktop platform's reasons for stopping a provider, with its codes. Other codes may arrive
// and must be handled.
enum class StopReason : std::int32_t {
  none = 0,
  userInitiated = 1,
  providerFailed = 2,
  noNetworkAvailable = 3,
  unrecoverableNetworkChange = 4,
  providerDisabled = 5,
  authenticationCanceled = 6,
  configurationFailed = 7,
  idleTimeout = 8,
  configurationDisabled = 9,
  configurationRemoved = 10,
  superceded = 11,  // the platform's own spelling
  userLogout = 12,
  userSwitch = 13,
  connectionFailed = 14,
  sleep = 15,
  appUpdate = 16,
  internalError = 17,
};

// The protocol object of a VPN configuration. A tunnel provider's configuration carries a
// TunnelProviderProtocol; anything else is some other kind of VPN.
class VpnProtocol {
 public:
  virtual ~VpnProtocol() = default;
  std::string serverAddress;
};

class TunnelProviderProtocol : public VpnProtocol {
 public:
  std::string providerBundleIdentifier;
  std::optional<ProviderDictionary> providerConfiguration;  // none when the client stored none
  // The code requirement the platform checks the provider against; none when the client set none.
  std::optional<std::string> designatedRequirement;
};

// What a provider needs from the platform. Implementations are thread-safe.
class TunnelHost {
 public:
  using SettingsCompletion = std::function<void(std::optional<Error>)>;

  virtual ~TunnelHost() = default;

  // The protocol of the configuration being started; null when there is none.
  virtual std::shared_ptr<const VpnProtocol> protocolConfiguration() const = 0;

  // Applies the settings as a whole (none clears them). The completion runs once, on a thread of
  // the host's choosing, with no error when the tunnel interface is configured.
  virtual void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                        SettingsCompletion completion) = 0;

  // The tunnel interface's packet flow; it lives as long as the host.
  virtual PacketFlow& packetFlow() = 0;

  // The provider gives up: the platform ends the tunnel and then stops the provider.
  virtual void cancelTunnelWithError(std::optional<Error> error) = 0;

  // A new, unstarted monitor of the system's network path, watching all interfaces.
  virtual std::shared_ptr<PathMonitor> makePathMonitor() = 0;
};

class TunnelProvider : public std::enable_shared_from_this<TunnelProvider> {
 public:
  using StartCompletion = std::function<void(std::optional<Error>)>;
  using StopCompletion = std::function<void()>;
  using MessageCompletion = std::function<void(std::optional<std::vector<std::uint8_t>>)>;
  using SleepCompletion = std::function<void()>;

  explicit TunnelProvider(std::shared_ptr<TunnelHost> host);
  virtual ~TunnelProvider();
  TunnelProvider(const TunnelProvider&) = delete;
  TunnelProvider& operator=(const TunnelProvider&) = delete;

  // Entry points, called by the platform on its threads. Each completion is to be called once.
  // No error in the start completion means the tunnel is up.
  virtual void startTunnel(std::optional<ProviderDictionary> options,
                           StartCompletion completion) = 0;
  virtual void stopTunnel(StopReason reason, StopCompletion completion) = 0;
  // The completion may be empty: the client wants no reply. By default: no reply.
  virtual void handleAppMessage(std::vector<std::uint8_t> message, MessageCompletion completion);
  // By default: completes at once.
  virtual void sleep(SleepCompletion completion);
  // By default: nothing.
  virtual void wake();

  // Reaching the platform; thread-safe.
  std::shared_ptr<const VpnProtocol> protocolConfiguration() const;
  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                TunnelHost::SettingsCompletion completion);
  PacketFlow& packetFlow();
  void cancelTunnelWithError(std::optional<Error> error);
  std::shared_ptr<PathMonitor> makePathMonitor();

 private:
  const std::shared_ptr<TunnelHost> host_;
};

}  // namespace platform
