#include "platform/extension/channel_tunnel_host.h"

#include "platform/extension/extension_errors.h"
#include "platform/ipc/messages.h"

namespace platform::extension {

ChannelTunnelHost::ChannelTunnelHost(std::shared_ptr<ServiceLink> link,
                                     PathMonitorFactory pathMonitors)
    : link_(std::move(link)),
      pathMonitors_(pathMonitors ? std::move(pathMonitors) : defaultPathMonitorFactory()),
      completionQueue_(dispatch::Queue::create("com.vantorq.platform.host")) {}

std::shared_ptr<const VpnProtocol> ChannelTunnelHost::protocolConfiguration() const {
  vantorq::MutexLock lock(mutex_);
  return protocol_;
}

void ChannelTunnelHost::setProtocolConfiguration(std::shared_ptr<const VpnProtocol> protocol) {
  vantorq::MutexLock lock(mutex_);
  protocol_ = std::move(protocol);
}

std::optional<Error> ChannelTunnelHost::settingsResult(const nlohmann::json& reply) {
  auto error = reply.find("error");
  if (error == reply.end() || error->is_null()) return std::nullopt;
  auto decoded = ipc::decodeError(*error);
  if (decoded) return std::move(*decoded.value);
  return extensionError(ExtensionErrorCode::malformedReply,
                        "The platform service's answer to the network settings is malformed.",
                        decoded.reason);
}

void ChannelTunnelHost::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                                 SettingsCompletion completion) {
  nlohmann::json request = {{"type", "setTunnelNetworkSettings"},
                            {"settings", ipc::encodeSettings(settings)}};
  // The reply arrives on the link's thread; the completion goes to the host's queue. The reply and
  // the queued completion hold the queue themselves, so the completion runs even when the host
  // has gone meanwhile.
  link_->request(std::move(request), [weak = weak_from_this(), queue = completionQueue_,
                                      completion = std::move(completion)](ipc::Message reply) {
    auto result = settingsResult(reply.body);
    if (!result && !reply.descriptors.empty()) {
      if (auto self = weak.lock()) self->flow_.attach(std::move(reply.descriptors.front()));
    }
    if (!completion) return;
    queue->async([queue, completion, result = std::move(result)] { completion(result); });
  });
}

void ChannelTunnelHost::cancelTunnelWithError(std::optional<Error> error) {
  link_->send({{"type", "cancelTunnelWithError"},
               {"error", error ? ipc::encodeError(*error) : nlohmann::json(nullptr)}});
}

std::shared_ptr<PathMonitor> ChannelTunnelHost::makePathMonitor() {
  return pathMonitors_();
}

}  // namespace platform::extension
