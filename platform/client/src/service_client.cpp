#include "service_client.h"

#include <future>

#include "platform/ipc/messages.h"
#include "platform/ipc/socket.h"

namespace platform::vpn {

std::string serviceSocketPath() {
  return ipc::serviceSocketPath();
}

namespace detail {

using json = nlohmann::json;

Error serviceUnavailable(std::string reason) {
  return vpnError(VpnErrorCode::serviceUnavailable, "The VPN service is not available",
                  std::move(reason));
}

std::optional<Error> replyError(const json& reply) {
  auto member = reply.find("error");
  if (member == reply.end()) return std::nullopt;
  auto decoded = ipc::decodeError(*member);
  if (decoded) return *decoded.value;
  return Error(kPlatformErrorDomain, 4, "The VPN service gave an unreadable error");
}

// How often a client whose observers wait for notices tries to reach a service that went away.
constexpr double kReconnectSeconds = 1.0;

namespace {

// The configuration and status a notice or a listed configuration reports, if it says both.
std::optional<std::pair<std::string, VpnStatus>> reportedStatus(const json& item) {
  auto identifier = ipc::textMember(item, "identifier");
  auto status = ipc::integerMember(item, "status");
  if (!identifier || !status) return std::nullopt;
  return std::pair{std::move(*identifier), static_cast<VpnStatus>(*status)};
}

}  // namespace

ServiceClient& ServiceClient::shared() {
  // Lives for the whole process: its thread serves completions up to the very end.
  static ServiceClient* client = new ServiceClient();
  return *client;
}

ServiceClient::ServiceClient()
    : work_(asio::make_work_guard(io_)),
      queue_(dispatch::Queue::create("com.vantorq.platform.client")) {
  thread_ = std::thread([this] { io_.run(); });
  thread_.detach();
}

std::shared_ptr<ipc::Channel> ServiceClient::channelLocked(std::optional<Error>& failure) {
  if (channel_ && channel_->isOpen() && !channel_->peerHasGone()) return channel_;
  if (channel_) {
    channel_->close("the service went away");
    channel_.reset();
    failPendingLocked(serviceUnavailable("the connection to the service ended"));
    serviceLostLocked("the service went away");
  }
  std::string whyNot;
  ipc::Descriptor socket = ipc::connectUnixSocket(ipc::serviceSocketPath(), whyNot);
  if (!socket) {
    failure = serviceUnavailable(whyNot);
    return nullptr;
  }
  auto channel = ipc::Channel::create(io_, std::move(socket));
  std::weak_ptr<ipc::Channel> weak = channel;
  channel->start(
      [this, weak](ipc::Message message) {
        if (auto self = weak.lock()) onMessage(self, std::move(message));
      },
      [this, weak](const std::string& reason) {
        if (auto self = weak.lock()) onClosed(self, reason);
      });
  channel_ = channel;
  refusal_.reset();
  lostWithService_.clear();  // the service answers for its tunnels again
  // Status notices keep every connection's status current.
  std::uint64_t id = nextId_++;
  pending_[id] = Pending{[](const json&) {}, nullptr, false, nullptr, false};
  channel->send({{"type", "subscribe"}, {"id", id}});
  if (!statuses_.empty()) {
    // Back in touch after losing the service: the statuses it holds now, read in order with the
    // notices that follow.
    id = nextId_++;
    Pending refresh;
    refresh.refreshesStatuses = true;
    pending_[id] = std::move(refresh);
    channel->send({{"type", "loadAll"}, {"id", id}});
  }
  return channel;
}

std::uint64_t ServiceClient::request(json body, Handler onReply, Handler onNotice) {
  std::uint64_t id = nextId_++;
  body["id"] = id;
  std::optional<Error> failure;
  {
    vantorq::MutexLock lock(mutex_);
    auto channel = channelLocked(failure);
    if (channel) {
      pending_[id] = Pending{std::move(onReply), std::move(onNotice), false, nullptr, false};
      if (channel->send(body)) return id;
      pending_.erase(id);
      failure = serviceUnavailable("the request could not be sent");
    }
  }
  queue_->async([onReply, error = *failure, id] {
    if (onReply) onReply(ipc::errorReply(id, error));
  });
  return id;
}

json ServiceClient::requestAndWait(json body, Handler onNotice) {
  std::uint64_t id = nextId_++;
  body["id"] = id;
  auto waiter = std::make_shared<std::promise<json>>();
  auto result = waiter->get_future();
  std::optional<Error> failure;
  {
    vantorq::MutexLock lock(mutex_);
    auto channel = channelLocked(failure);
    if (!channel) return ipc::errorReply(id, *failure);
    // Registered before sending: a notice may follow the reply at once.
    pending_[id] = Pending{nullptr, std::move(onNotice), false, waiter, true};
    if (!channel->send(body)) {
      pending_.erase(id);
      return ipc::errorReply(id, serviceUnavailable("the request could not be sent"));
    }
  }
  return result.get();
}

bool ServiceClient::notify(const json& body) {
  vantorq::MutexLock lock(mutex_);
  return channel_ && channel_->send(body);
}

void ServiceClient::deliver(Pending& pending, json reply) {
  if (pending.waiter) {
    pending.waiter->set_value(std::move(reply));
    pending.waiter.reset();
  } else if (pending.onReply) {
    queue_->async(
        [handler = std::move(pending.onReply), reply = std::move(reply)] { handler(reply); });
  }
}

void ServiceClient::onMessage(const std::shared_ptr<ipc::Channel>& channel, ipc::Message message) {
  const json& body = message.body;
  auto type = ipc::textMember(body, "type");
  if (!type) return;
  if (*type == "notAuthorized") {
    vantorq::MutexLock lock(mutex_);
    auto error = replyError(body);
    refusal_ = error ? *error : serviceUnavailable("not authorized");
    return;
  }
  if (*type == "statusChanged") {
    if (auto reported = reportedStatus(body)) recordStatus(reported->first, reported->second);
    return;
  }
  auto id = ipc::idMember(body);
  if (!id) return;
  vantorq::MutexLock lock(mutex_);
  if (channel != channel_) return;
  auto found = pending_.find(*id);
  if (found == pending_.end()) return;
  Pending& pending = found->second;
  if (*type == "reply" && pending.refreshesStatuses) {
    if (auto list = body.find("configurations"); list != body.end() && list->is_array()) {
      for (const auto& item : *list) {
        if (auto reported = reportedStatus(item))
          setStatusLocked(reported->first, reported->second);
      }
    }
    pending_.erase(found);
    return;
  }
  if (*type == "reply") {
    // A request that expects notices after its reply stays registered for them.
    if (replyError(body) || !pending.noticesAfterReply) {
      deliver(pending, body);
      pending_.erase(found);
    } else {
      deliver(pending, body);
      pending.replied = true;
      pending.onReply = nullptr;
    }
    return;
  }
  if (pending.onNotice) {
    bool last = *type == "providerReply";
    queue_->async(
        [handler = last ? std::move(pending.onNotice) : pending.onNotice, body] { handler(body); });
    if (last) pending_.erase(found);
  }
}

void ServiceClient::onClosed(const std::shared_ptr<ipc::Channel>& channel,
                             const std::string& reason) {
  vantorq::MutexLock lock(mutex_);
  if (channel != channel_) return;
  channel_.reset();
  failPendingLocked(
      refusal_ ? *refusal_ : serviceUnavailable("the connection to the service ended: " + reason));
  if (!refusal_) serviceLostLocked(reason);
}

void ServiceClient::serviceLostLocked(const std::string& reason) {
  // The extension ends with its channel to the service, so every tunnel has ended: watchers learn
  // it now rather than keep a status nobody will update.
  for (const auto& [identifier, status] : std::map<std::string, VpnStatus>(statuses_)) {
    if (status == VpnStatus::invalid || status == VpnStatus::disconnected) continue;
    lostWithService_[identifier] = vpnError(VpnErrorCode::connectionFailed,
                                            "The VPN service stopped while the tunnel was running",
                                            "the connection to the service ended: " + reason);
    setStatusLocked(identifier, VpnStatus::disconnected);
  }
  if (!observers_.empty()) reconnectLater();
}

void ServiceClient::reconnectLater() {
  if (reconnectScheduled_) return;
  reconnectScheduled_ = true;
  queue_->asyncAfter(kReconnectSeconds, [this] { reconnect(); });
}

void ServiceClient::reconnect() {
  vantorq::MutexLock lock(mutex_);
  reconnectScheduled_ = false;
  if (observers_.empty() || (channel_ && channel_->isOpen())) return;
  std::optional<Error> failure;
  if (!channelLocked(failure) && !refusal_) reconnectLater();
}

std::optional<Error> ServiceClient::lostWithService(const std::string& identifier) {
  vantorq::MutexLock lock(mutex_);
  auto found = lostWithService_.find(identifier);
  if (found == lostWithService_.end()) return std::nullopt;
  return found->second;
}

void ServiceClient::failPendingLocked(const Error& error) {
  std::map<std::uint64_t, Pending> orphans;
  orphans.swap(pending_);
  for (auto& [id, pending] : orphans) {
    if (!pending.replied) {
      deliver(pending, ipc::errorReply(id, error));
    } else if (pending.onNotice) {
      // A provider reply that will never come: no reply.
      queue_->async([handler = std::move(pending.onNotice), id = id] {
        handler({{"type", "providerReply"}, {"id", id}, {"message", nullptr}});
      });
    }
  }
}

VpnStatus ServiceClient::status(const std::string& identifier) {
  vantorq::MutexLock lock(mutex_);
  auto found = statuses_.find(identifier);
  return found == statuses_.end() ? VpnStatus::invalid : found->second;
}

void ServiceClient::recordStatus(const std::string& identifier, VpnStatus status) {
  vantorq::MutexLock lock(mutex_);
  setStatusLocked(identifier, status);
}

void ServiceClient::setStatusLocked(const std::string& identifier, VpnStatus status) {
  auto& slot = statuses_[identifier];
  if (slot == status) return;
  slot = status;
  // Only queued here: each runs on its own queue, where it may ask for the status.
  for (const auto& entry : observers_) {
    const Observer& observer = entry.second;
    if (observer.identifier != identifier) continue;
    observer.queue->async([observer] {
      if (auto connection = observer.connection.lock()) observer.handler(connection);
    });
  }
}

ObserverToken ServiceClient::addObserver(
    std::shared_ptr<TunnelProviderSession> connection, std::string identifier,
    std::shared_ptr<dispatch::Queue> queue,
    std::function<void(std::shared_ptr<TunnelProviderSession>)> handler) {
  vantorq::MutexLock lock(mutex_);
  ObserverToken token = nextObserver_++;
  observers_[token] =
      Observer{connection, std::move(identifier), std::move(queue), std::move(handler)};
  // Notices flow only on a connection: make sure there is one, now or once the service is back.
  std::optional<Error> failure;
  if (!channelLocked(failure) && !refusal_) reconnectLater();
  return token;
}

void ServiceClient::removeObserver(ObserverToken token) {
  vantorq::MutexLock lock(mutex_);
  observers_.erase(token);
}

}  // namespace detail
}  // namespace platform::vpn
