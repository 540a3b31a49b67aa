// Construction, the start sequence and the stop.
#include "PacketTunnelProvider.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "CompleteOnce.h"
#include "ConfigText.h"
#include "HostXrayConfigPolicy.h"
#include "TunnelFailure.h"
#include "XrayConfigBuilder.h"
#include "engine_library.h"

namespace {

using platform::dispatch::QualityOfService;
using platform::dispatch::Queue;

constexpr const char* kVlessConfigKey = "vlessConfig";
constexpr const char* kXrayConfigKey = "xrayConfig";
constexpr const char* kHealthSocksPortKey = "healthSocksPort";

// The stored provider configuration, when the configuration is a tunnel-provider one that has
// one.
const platform::ProviderDictionary* storedConfiguration(
    const std::shared_ptr<const platform::VpnProtocol>& protocol) {
  auto tunnelProtocol = std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(protocol);
  if (!tunnelProtocol || !tunnelProtocol->providerConfiguration) return nullptr;
  return &*tunnelProtocol->providerConfiguration;
}

std::optional<std::string> trimmedText(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto trimmed = ConfigText::trimWhiteSpace(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

const platform::Logger& vpnTunnelLog() {
  static const platform::Logger logger("com.vantorq.vpn", "VPN");
  return logger;
}

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(
    std::shared_ptr<platform::TunnelHost> host, std::shared_ptr<platform::Clock> clock,
    Timing timing) {
  return std::shared_ptr<PacketTunnelProvider>(
      new PacketTunnelProvider(std::move(host), std::move(clock), timing));
}

PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<platform::TunnelHost> host,
                                           std::shared_ptr<platform::Clock> clock, Timing timing)
    : TunnelProvider(std::move(host)),
      clock_(std::move(clock)),
      timing_(timing),
      bridgeQueue_(Queue::create("com.vantorq.vpn.packettunnel.bridge", QualityOfService::utility)),
      nwPathQueue_(Queue::create("com.vantorq.vpn.packettunnel.path", QualityOfService::standard)),
      engineQueue_(
          Queue::create("com.vantorq.vpn.packettunnel.engine", QualityOfService::userInitiated)) {}

PacketTunnelProvider::~PacketTunnelProvider() {
  // The platform stops a tunnel before it lets the provider go; if it did not, or the stop's
  // engine step went with the queue, nothing may stay open or running behind it.
  if (nwPathMonitor_) nwPathMonitor_->cancel();
  if (pathRelaunchWorkItem_) pathRelaunchWorkItem_->cancel();
  if (wakeRecoveryWorkItem_) wakeRecoveryWorkItem_->cancel();
  // The engine first, before either end of the pair closes under it.
  if (xrayStarted_.exchange(false)) XrayStop();
  // The provider end closes once the bridge's read source has let go of it, on bridgeQueue.
  stopPacketBridge(packetFd_.exchange(-1));
  closeDescriptor(engineFd_.exchange(-1));
}

std::weak_ptr<PacketTunnelProvider> PacketTunnelProvider::weakSelf() {
  return std::static_pointer_cast<PacketTunnelProvider>(shared_from_this());
}

std::optional<std::string> PacketTunnelProvider::activeVlessUri() const {
  auto uri = activeVlessUri_.load();
  if (!uri) return std::nullopt;
  return *uri;
}

void PacketTunnelProvider::setActiveVlessUri(std::optional<std::string> uri) {
  activeVlessUri_.store(uri ? std::make_shared<const std::string>(std::move(*uri)) : nullptr);
}

std::optional<std::string> PacketTunnelProvider::pinnedNodeIPv4(
    const std::string& lowercasedHost) const {
  vantorq::MutexLock lock(pinnedNodeLock_);
  auto it = pinnedNodeIPv4_.find(lowercasedHost);
  if (it == pinnedNodeIPv4_.end()) return std::nullopt;
  return it->second;
}

PacketTunnelProvider::ByteCounters PacketTunnelProvider::byteCounters() const {
  vantorq::MutexLock lock(bridgeStatsLock_);
  return {bridgeToEngineBytes_, bridgeToHostBytes_};
}

std::optional<std::string> PacketTunnelProvider::resolveVlessConfig(const Options& options) const {
  if (options) {
    if (auto it = options->find(kVlessConfigKey); it != options->end()) {
      if (auto uri = trimmedText(it->second)) return uri;
    }
  }
  const auto* stored = storedConfiguration(protocolConfiguration());
  if (stored == nullptr) return std::nullopt;
  auto it = stored->find(kVlessConfigKey);
  if (it == stored->end()) return std::nullopt;
  return trimmedText(it->second);
}

std::optional<nlohmann::json> PacketTunnelProvider::resolveProviderValue(
    const std::string& key, const Options& options) const {
  // A key present in the options wins whatever its type.
  if (options) {
    if (auto it = options->find(key); it != options->end()) return it->second;
  }
  const auto* stored = storedConfiguration(protocolConfiguration());
  if (stored == nullptr) return std::nullopt;
  auto it = stored->find(key);
  if (it == stored->end()) return std::nullopt;
  return it->second;
}

std::string PacketTunnelProvider::describeInvalidVlessConfig(std::string_view vlessUri) {
  return XrayConfigBuilder::buildFailureText(vlessUri);
}

void PacketTunnelProvider::startTunnel(Options options, StartCompletion completion) {
  const auto& log = vpnTunnelLog();
  log.debug("startTunnel begin");
  const std::uint64_t stopsBefore = stopsBegun_.load();

  auto uri = resolveVlessConfig(options);
  if (!uri) {
    log.error("startTunnel: no VLESS config in providerConfiguration/options");
    completion(TunnelFailure::noConfig());
    return;
  }
  setActiveVlessUri(*uri);
  lastEnginePathRelaunchAt_.store(0);

  auto hostConfig = resolveProviderValue(kXrayConfigKey, options);
  if (hostConfig && hostConfig->is_string() && !hostConfig->get_ref<const std::string&>().empty()) {
    auto result = HostXrayConfigPolicy::sanitize(hostConfig->get_ref<const std::string&>());
    if (!result) {
      const std::string message = result.rejection().description();
      log.error("startTunnel: host Xray config rejected: %{public}s", message);
      hostXrayConfig_.reset();
      hostXrayConfigUri_.reset();
      setActiveVlessUri(std::nullopt);
      completion(TunnelFailure::configRejected(message));
      return;
    }
    hostXrayConfig_ = result.text();
    hostXrayConfigUri_ = *uri;
  } else {
    hostXrayConfig_.reset();
    hostXrayConfigUri_.reset();
  }

  int healthPort = kDefaultHealthSocksPort;
  if (auto port = resolveProviderValue(kHealthSocksPortKey, options); port && port->is_number()) {
    // A number's integer value, as the platform's number objects give it (fractions truncate).
    const double value = port->get<double>();
    if (value >= 1024 && value < 65536) healthPort = static_cast<int>(value);
  }
  healthSocksPort_.store(healthPort);
  log.info("startTunnel config=%{public}s healthPort=%ld", hostXrayConfig_ ? "host" : "builtin",
           healthPort);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int error = errno;
    log.error("socketpair failed errno=%d", error);
    completion(TunnelFailure::socketpairFailed(error));
    return;
  }
  engineFd_.store(pair[0]);
  packetFd_.store(pair[1]);
  for (int fd : pair) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  }
  if (const int flags = ::fcntl(pair[1], F_GETFL); flags >= 0) {
    ::fcntl(pair[1], F_SETFL, flags | O_NONBLOCK);
  }

  auto config = buildXrayConfig(*uri);
  if (!config) {
    // The builder's own reason when it has one, else the fallback texts (one pass, so the
    // builder's refusal lines are logged once more, not twice).
    const std::string reason = describeInvalidVlessConfig(*uri);
    log.error("Не удалось собрать Xray TUN конфиг: %{public}s", reason);
    runStartTeardown();
    completion(TunnelFailure::engineStartFailed("xray", reason));
    return;
  }

  engineQueue_->async(
      [weak = weakSelf(), start = PendingStart{*uri, std::move(*config), stopsBefore,
                                               std::move(completion)}]() mutable {
        if (auto self = weak.lock()) self->buildStartNetworkSettings(std::move(start));
      });
}

// On engineQueue: resolving the server's name may block, never on the platform's thread.
void PacketTunnelProvider::buildStartNetworkSettings(PendingStart start) {
  auto settings = buildNetworkSettings(start.vlessUri);
  Queue::main()->asyncAfter(
      kApplySettingsDelaySeconds,
      [weak = weakSelf(), settings = std::move(settings), start = std::move(start)]() mutable {
        if (auto self = weak.lock()) {
          self->applyStartNetworkSettings(std::move(settings), std::move(start));
        }
      });
}

// On the main queue.
void PacketTunnelProvider::applyStartNetworkSettings(platform::TunnelNetworkSettings settings,
                                                     PendingStart start) {
  setTunnelNetworkSettings(std::move(settings), [weak = weakSelf(), start = std::move(start)](
                                                    std::optional<platform::Error> error) mutable {
    if (auto self = weak.lock()) {
      self->startEngineOnceSettingsApplied(std::move(error), std::move(start));
    }
  });
}

// On the thread the platform completes the settings on.
void PacketTunnelProvider::startEngineOnceSettingsApplied(std::optional<Error> error,
                                                          PendingStart start) {
  if (error) {
    vpnTunnelLog().error("networkSettings error: %{public}s", error->text());
    runStartTeardown();
    start.completion(TunnelFailure::networkSettings(*error));
    return;
  }
  scheduleEngineStartAfterNetworkSettings(std::move(start));
}

void PacketTunnelProvider::runStartTeardown() {
  stopPacketBridge(packetFd_.exchange(-1));
  stopNwPathMonitoring();
  closeDescriptor(engineFd_.exchange(-1));
}

std::string PacketTunnelProvider::describeStopReason(std::int64_t code) {
  static constexpr const char* kNames[] = {"none",
                                           "userInitiated",
                                           "providerFailed",
                                           "noNetworkAvailable",
                                           "unrecoverableNetworkChange",
                                           "providerDisabled",
                                           "authenticationCanceled",
                                           "configurationFailed",
                                           "idleTimeout",
                                           "configurationDisabled",
                                           "configurationRemoved",
                                           "superceded",
                                           "userLogout",
                                           "userSwitch",
                                           "connectionFailed",
                                           "sleep",
                                           "appUpdate",
                                           "internalError"};
  if (code >= 0 && code < static_cast<std::int64_t>(std::size(kNames))) return kNames[code];
  return "unknown(raw=" + std::to_string(code) + ")";
}

void PacketTunnelProvider::stopTunnel(platform::StopReason reason, StopCompletion completion) {
  const auto code = static_cast<std::int64_t>(reason);
  vpnTunnelLog().error("tunnelStopped reason=%{public}s raw=%ld", describeStopReason(code), code);
  // Counted before the run flag clears, so that a start whose engine step has not yet set the
  // flag sees this stop (see runXrayEngineStart).
  stopsBegun_.fetch_add(1);
  isRunning_.store(false);
  nwPathQueue_->async([weak = weakSelf()] {
    if (auto self = weak.lock()) self->cancelWakeRecovery();
  });
  stopNwPathMonitoring();

  // The engine step lives on the provider's own queue, which goes away with the provider and
  // drops what it still holds: the completion then runs as the step is dropped, after the
  // provider's destructor has stopped the engine and closed the pair.
  auto done = std::make_shared<CompleteOnce<>>(std::move(completion));
  engineQueue_->async([weak = weakSelf(), done] {
    auto self = weak.lock();
    if (!self) {
      (*done)();
      return;
    }
    // A start in its settle wait when the stop began may have set the flag again meanwhile.
    self->isRunning_.store(false);
    // The engine stops before either end of the pair closes.
    if (self->xrayStarted_.exchange(false)) XrayStop();
    self->stopPacketBridge(self->packetFd_.exchange(-1));
    self->stopNwPathMonitoring();
    closeDescriptor(self->engineFd_.exchange(-1));
    self->setActiveVlessUri(std::nullopt);
    self->hostXrayConfig_.reset();
    self->hostXrayConfigUri_.reset();
    // Let go first: a platform that releases the provider on completion must not have the last
    // reference die on the provider's own queue.
    self.reset();
    (*done)();
  });
}
