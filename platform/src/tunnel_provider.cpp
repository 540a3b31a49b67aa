#include "platform/tunnel_provider.h"

#include <stdexcept>
#include <utility>

namespace platform {

TunnelProvider::TunnelProvider(std::shared_ptr<TunnelHost> host) : host_(std::move(host)) {
  if (!host_) throw std::invalid_argument("TunnelProvider needs a host");
}

TunnelProvider::~TunnelProvider() = default;

void TunnelProvider::handleAppMessage(std::vector<std::uint8_t>, MessageCompletion completion) {
  if (completion) completion(std::nullopt);
}

void TunnelProvider::sleep(SleepCompletion completion) {
  if (completion) completion();
}

void TunnelProvider::wake() {}

std::shared_ptr<const VpnProtocol> TunnelProvider::protocolConfiguration() const {
  return host_->protocolConfiguration();
}

void TunnelProvider::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                              TunnelHost::SettingsCompletion completion) {
  host_->setTunnelNetworkSettings(std::move(settings), std::move(completion));
}

PacketFlow& TunnelProvider::packetFlow() {
  return host_->packetFlow();
}

void TunnelProvider::cancelTunnelWithError(std::optional<Error> error) {
  host_->cancelTunnelWithError(std::move(error));
}

std::shared_ptr<PathMonitor> TunnelProvider::makePathMonitor() {
  return host_->makePathMonitor();
}

bool NetworkPath::usesInterfaceType(InterfaceType type) const {
  for (auto used : interfaceTypes) {
    if (used == type) return true;
  }
  return false;
}

}  // namespace platform
