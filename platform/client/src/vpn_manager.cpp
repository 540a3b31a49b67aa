#include "platform/vpn_manager.h"

#include "platform/ipc/messages.h"
#include "service_client.h"

namespace platform::vpn {

using json = nlohmann::json;
using detail::replyError;
using detail::ServiceClient;

struct ManagerAccess {
  static ipc::ConfigurationRecord record(const TunnelProviderManager& manager) {
    vantorq::MutexLock lock(manager.mutex_);
    ipc::ConfigurationRecord record{manager.identifier_, manager.description_, manager.enabled_,
                                    std::nullopt};
    if (auto tunnel = std::dynamic_pointer_cast<const TunnelProviderProtocol>(manager.protocol_)) {
      record.protocol =
          ipc::TunnelProtocolRecord{tunnel->serverAddress, tunnel->providerBundleIdentifier,
                                    tunnel->providerConfiguration, tunnel->designatedRequirement};
    }
    return record;
  }

  static void assign(TunnelProviderManager& manager, const ipc::ConfigurationRecord& record) {
    std::shared_ptr<const VpnProtocol> protocol;
    if (record.protocol) {
      auto tunnel = std::make_shared<TunnelProviderProtocol>();
      tunnel->serverAddress = record.protocol->serverAddress;
      tunnel->providerBundleIdentifier = record.protocol->providerBundleIdentifier;
      tunnel->providerConfiguration = record.protocol->providerConfiguration;
      tunnel->designatedRequirement = record.protocol->designatedRequirement;
      protocol = std::move(tunnel);
    }
    vantorq::MutexLock lock(manager.mutex_);
    manager.identifier_ = record.identifier;
    manager.description_ = record.localizedDescription;
    manager.enabled_ = record.enabled;
    manager.protocol_ = std::move(protocol);
  }

  static void recordStatus(const json& item, const std::string& identifier) {
    if (auto status = ipc::integerMember(item, "status")) {
      ServiceClient::shared().recordStatus(identifier, static_cast<VpnStatus>(*status));
    }
  }
};

namespace {

Error unsaved() {
  return vpnError(VpnErrorCode::configurationInvalid, "The VPN configuration is not saved");
}

}  // namespace

TunnelProviderManager::TunnelProviderManager() = default;

std::shared_ptr<TunnelProviderManager> TunnelProviderManager::create() {
  return std::make_shared<TunnelProviderManager>();
}

void TunnelProviderManager::loadAllFromPreferences(LoadAllCompletion completion) {
  ServiceClient::shared().request({{"type", "loadAll"}}, [completion](const json& reply) {
    if (auto error = replyError(reply)) return completion({}, error);
    std::vector<std::shared_ptr<TunnelProviderManager>> managers;
    auto list = reply.find("configurations");
    if (list != reply.end() && list->is_array()) {
      for (const auto& item : *list) {
        auto record = ipc::decodeConfiguration(item);
        if (!record) continue;
        auto manager = create();
        ManagerAccess::assign(*manager, *record.value);
        ManagerAccess::recordStatus(item, record.value->identifier);
        managers.push_back(std::move(manager));
      }
    }
    completion(std::move(managers), std::nullopt);
  });
}

void TunnelProviderManager::saveToPreferences(Completion completion) {
  json body = {{"type", "save"},
               {"configuration", ipc::encodeConfiguration(ManagerAccess::record(*this))}};
  std::weak_ptr<TunnelProviderManager> weak = weak_from_this();
  ServiceClient::shared().request(std::move(body), [weak, completion](const json& reply) {
    if (auto error = replyError(reply)) return completion(error);
    auto identifier = ipc::textMember(reply, "identifier");
    if (auto self = weak.lock(); self && identifier) {
      bool isNew;
      {
        vantorq::MutexLock lock(self->mutex_);
        isNew = self->identifier_.empty();
        self->identifier_ = *identifier;
      }
      if (isNew) ServiceClient::shared().recordStatus(*identifier, VpnStatus::disconnected);
    }
    completion(std::nullopt);
  });
}

void TunnelProviderManager::loadFromPreferences(Completion completion) {
  std::string id = identifier();
  if (id.empty()) {
    ServiceClient::shared().queue()->async([completion] { completion(unsaved()); });
    return;
  }
  std::weak_ptr<TunnelProviderManager> weak = weak_from_this();
  ServiceClient::shared().request(
      {{"type", "load"}, {"identifier", id}}, [weak, completion, id](const json& reply) {
        if (auto error = replyError(reply)) return completion(error);
        auto member = reply.find("configuration");
        auto record = member == reply.end() ? ipc::Decoded<ipc::ConfigurationRecord>::fail("")
                                            : ipc::decodeConfiguration(*member);
        if (!record) {
          return completion(
              Error(kPlatformErrorDomain, 4, "The VPN service gave an unreadable configuration"));
        }
        if (auto self = weak.lock()) ManagerAccess::assign(*self, *record.value);
        ManagerAccess::recordStatus(*member, id);
        completion(std::nullopt);
      });
}

void TunnelProviderManager::removeFromPreferences(Completion completion) {
  std::string id = identifier();
  if (id.empty()) {
    ServiceClient::shared().queue()->async([completion] { completion(unsaved()); });
    return;
  }
  ServiceClient::shared().request({{"type", "remove"}, {"identifier", id}},
                                  [completion, id](const json& reply) {
                                    auto error = replyError(reply);
                                    if (!error) {
                                      ServiceClient::shared().recordStatus(id, VpnStatus::invalid);
                                    }
                                    completion(error);
                                  });
}

std::string TunnelProviderManager::localizedDescription() const {
  vantorq::MutexLock lock(mutex_);
  return description_;
}
void TunnelProviderManager::setLocalizedDescription(std::string description) {
  vantorq::MutexLock lock(mutex_);
  description_ = std::move(description);
}
bool TunnelProviderManager::isEnabled() const {
  vantorq::MutexLock lock(mutex_);
  return enabled_;
}
void TunnelProviderManager::setEnabled(bool enabled) {
  vantorq::MutexLock lock(mutex_);
  enabled_ = enabled;
}
std::shared_ptr<const VpnProtocol> TunnelProviderManager::protocolConfiguration() const {
  vantorq::MutexLock lock(mutex_);
  return protocol_;
}
void TunnelProviderManager::setProtocolConfiguration(std::shared_ptr<const VpnProtocol> protocol) {
  vantorq::MutexLock lock(mutex_);
  protocol_ = std::move(protocol);
}
std::string TunnelProviderManager::identifier() const {
  vantorq::MutexLock lock(mutex_);
  return identifier_;
}

std::shared_ptr<TunnelProviderSession> TunnelProviderManager::connection() {
  vantorq::MutexLock lock(mutex_);
  if (!connection_) connection_ = std::make_shared<TunnelProviderSession>(weak_from_this());
  return connection_;
}

// ---- Connection -------------------------------------------------------------------------------

TunnelProviderSession::TunnelProviderSession(std::weak_ptr<TunnelProviderManager> manager)
    : manager_(std::move(manager)) {}

std::string TunnelProviderSession::identifier() const {
  auto manager = manager_.lock();
  return manager ? manager->identifier() : std::string();
}

VpnStatus TunnelProviderSession::status() const {
  std::string id = identifier();
  return id.empty() ? VpnStatus::invalid : ServiceClient::shared().status(id);
}

std::optional<Error> TunnelProviderSession::startVPNTunnel(
    std::optional<ProviderDictionary> options) {
  std::string id = identifier();
  if (id.empty()) return unsaved();
  json reply = ServiceClient::shared().requestAndWait(
      {{"type", "start"}, {"identifier", id}, {"options", ipc::encodeDictionary(options)}});
  return replyError(reply);
}

void TunnelProviderSession::stopVPNTunnel() {
  std::string id = identifier();
  if (id.empty()) return;
  ServiceClient::shared().request({{"type", "stop"}, {"identifier", id}}, nullptr);
}

std::optional<Error> TunnelProviderSession::sendProviderMessage(std::vector<std::uint8_t> message,
                                                                ResponseHandler handler) {
  std::string id = identifier();
  if (id.empty()) return unsaved();
  json reply = ServiceClient::shared().requestAndWait(
      {{"type", "sendMessage"}, {"identifier", id}, {"message", ipc::encodeBytes(message)}},
      [handler](const json& notice) {
        if (!handler) return;
        auto member = notice.find("message");
        if (member == notice.end() || member->is_null()) return handler(std::nullopt);
        handler(ipc::decodeBytes(*member));
      });
  return replyError(reply);
}

void TunnelProviderSession::fetchLastDisconnectError(
    std::function<void(std::optional<Error>)> completion) {
  std::string id = identifier();
  if (id.empty()) {
    ServiceClient::shared().queue()->async([completion] { completion(std::nullopt); });
    return;
  }
  ServiceClient::shared().request(
      {{"type", "lastDisconnectError"}, {"identifier", id}}, [completion, id](const json& reply) {
        // A service that cannot be asked has no error to give, unless the tunnel ended with it;
        // the status says the rest.
        if (replyError(reply)) {
          return completion(ServiceClient::shared().lostWithService(id));
        }
        auto member = reply.find("lastError");
        if (member == reply.end() || member->is_null()) return completion(std::nullopt);
        auto decoded = ipc::decodeError(*member);
        completion(decoded ? decoded.value : std::nullopt);
      });
}

ObserverToken addStatusObserver(
    std::shared_ptr<TunnelProviderSession> connection, std::shared_ptr<dispatch::Queue> queue,
    std::function<void(std::shared_ptr<TunnelProviderSession>)> handler) {
  std::string identifier = connection ? connection->identifier() : std::string();
  return ServiceClient::shared().addObserver(std::move(connection), std::move(identifier),
                                             std::move(queue), std::move(handler));
}

void removeStatusObserver(ObserverToken token) {
  ServiceClient::shared().removeObserver(token);
}

}  // namespace platform::vpn
