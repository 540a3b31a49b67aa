// The host side of the VPN platform, as the control tool and the addon use it: VPN
// configurations (load all, save, reload, remove), each configuration's connection (status,
// start, stop, provider messages, the last disconnect error) and status-change notifications.
//
// Everything reaches the platform service over its Unix socket (VANTORQ_PLATFORM_SOCKET, else
// /run/vantorq/platform.sock). Completions run on a serial queue of the library's own unless a
// queue is named; no completion runs on the caller's thread. All members are thread-safe. When
// the service cannot be reached, operations complete with an error in kVpnErrorDomain
// (serviceUnavailable) that says why.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/tunnel_provider.h"
#include "platform/vpn_errors.h"
#include "thread_annotations.h"

namespace platform::vpn {

class TunnelProviderSession;
using ObserverToken = std::uint64_t;
ObserverToken addStatusObserver(
    std::shared_ptr<TunnelProviderSession> connection, std::shared_ptr<dispatch::Queue> queue,
    std::function<void(std::shared_ptr<TunnelProviderSession>)> handler);

// One VPN configuration. A new one exists only in this process until it is saved.
class TunnelProviderManager : public std::enable_shared_from_this<TunnelProviderManager> {
 public:
  using Completion = std::function<void(std::optional<Error>)>;
  using LoadAllCompletion = std::function<void(std::vector<std::shared_ptr<TunnelProviderManager>>,
                                               std::optional<Error>)>;

  static std::shared_ptr<TunnelProviderManager> create();
  // Every saved configuration, in the order they were first saved.
  static void loadAllFromPreferences(LoadAllCompletion completion);

  void saveToPreferences(Completion completion);
  // Replaces this object's fields with what is saved.
  void loadFromPreferences(Completion completion);
  void removeFromPreferences(Completion completion);

  std::string localizedDescription() const;
  void setLocalizedDescription(std::string description);
  bool isEnabled() const;
  void setEnabled(bool enabled);
  // Null, a TunnelProviderProtocol, or another kind of protocol.
  std::shared_ptr<const VpnProtocol> protocolConfiguration() const;
  void setProtocolConfiguration(std::shared_ptr<const VpnProtocol> protocol);

  // Empty until the configuration has been saved.
  std::string identifier() const;
  // The same object for the life of the manager.
  std::shared_ptr<TunnelProviderSession> connection();

  TunnelProviderManager();

 private:
  friend class TunnelProviderSession;
  friend struct ManagerAccess;

  mutable vantorq::Mutex mutex_;
  std::string identifier_ GUARDED_BY(mutex_);
  std::string description_ GUARDED_BY(mutex_);
  bool enabled_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<const VpnProtocol> protocol_ GUARDED_BY(mutex_);
  std::shared_ptr<TunnelProviderSession> connection_ GUARDED_BY(mutex_);
};

// A configuration's connection to its tunnel.
class TunnelProviderSession {
 public:
  using ResponseHandler = std::function<void(std::optional<std::vector<std::uint8_t>>)>;

  // The last status the service reported; invalid for a configuration that was never saved.
  VpnStatus status() const;

  // Asks the service to start the tunnel. Returns once the service accepted or refused it.
  std::optional<Error> startVPNTunnel(std::optional<ProviderDictionary> options);
  // Asks for a stop; does not wait for it.
  void stopVPNTunnel();
  // Relays `message` to the running provider. A refusal is returned at once; otherwise the
  // handler runs later with the provider's reply (none when it gave none).
  std::optional<Error> sendProviderMessage(std::vector<std::uint8_t> message,
                                           ResponseHandler handler);
  void fetchLastDisconnectError(std::function<void(std::optional<Error>)> completion);

  explicit TunnelProviderSession(std::weak_ptr<TunnelProviderManager> manager);

 private:
  friend ObserverToken addStatusObserver(
      std::shared_ptr<TunnelProviderSession>, std::shared_ptr<dispatch::Queue>,
      std::function<void(std::shared_ptr<TunnelProviderSession>)>);
  std::string identifier() const;
  const std::weak_ptr<TunnelProviderManager> manager_;
};

// Status-change notifications (declared above): the handler runs on `queue` with the connection,
// for every change of its status. A connection of a configuration not yet saved has none.
void removeStatusObserver(ObserverToken token);

// Where the service is reached.
std::string serviceSocketPath();

}  // namespace platform::vpn
