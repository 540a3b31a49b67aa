/*
 * Serves VPN clients over a local socket and runs at most one tunnel at a time in a separate
 * extension process. Accepted connections are checked by the peer's user and group, and their
 * requests are dispatched by type to saved configurations, extension activation or the session. A
 * session goes from launch through the extension's hello and start reply to a stop, and it ends
 * only when its process does, in onExtensionEnded(). Handlers on io_ share the clients,
 * activations and session without locks, so they must run one at a time.
 */
#include "service.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cstdio>
#include <fstream>
#include <random>

#include "platform/ipc/messages.h"

extern char** environ;

namespace platform::service {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// How long a stopping extension may take before it is ended by force: its provider's stop, and
// then its exit.
constexpr auto kStopTimeLimit = std::chrono::seconds(30);
constexpr auto kExitTimeLimit = std::chrono::seconds(5);

void log(const std::string& line) {
  std::fprintf(stderr, "vantorq-platformd: %s\n", line.c_str());
  std::fflush(stderr);
}

// Makes a random name in the form of a version 4 UUID. The masks fix the version and variant bits:
// random bits 0xabc become 4abc in the third group, and 0x1234 becomes 9234 in the fourth. The
// text is 36 characters long, so it fits the buffer with its terminator.
std::string newName() {
  std::random_device device;
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", device(), device() & 0xffff,
                (device() & 0x0fff) | 0x4000, (device() & 0x3fff) | 0x8000, device() & 0xffff,
                device());
  return text;
}

Error notRunning() {
  return vpnError(VpnErrorCode::connectionFailed, "The VPN tunnel is not running");
}

// Also the answer for a configuration of another user, so that a client cannot tell the two cases
// apart.
Error unknownConfiguration() {
  return vpnError(VpnErrorCode::configurationStale,
                  "The VPN configuration was removed or never saved");
}

// Descriptors, buffers or memory ran out: accepting again at once would only fail again.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(250);

json bundleJson(const BundleInfo& info) {
  return {{"bundleIdentifier", info.bundleIdentifier},
          {"bundleVersion", info.bundleVersion},
          {"shortVersion", info.shortVersion}};
}

}  // namespace

// The comma expression creates the state directory before state_ is built from it. A failure there
// throws, and no service comes into being. Missing users, groups or a missing bundle reader are
// only logged, since the rest can still be served.
Service::Service(asio::io_context& io, ServiceOptions options,
                 std::unique_ptr<BundleVerifier> verifier, std::unique_ptr<NetworkBackend> network)
    : io_(io),
      options_(std::move(options)),
      verifier_(std::move(verifier)),
      network_(std::move(network)),
      state_((fs::create_directories(options_.stateDirectory), options_.stateDirectory)),
      extensions_(options_.stateDirectory / "extensions"),
      acceptRetry_(io),
      clientBudget_(std::make_shared<ipc::ByteBudget>(ClientLimits::kBytesInTotal,
                                                      ClientLimits::kBytesPerUser)),
      bundleReader_(::open(options_.bundleReader.c_str(), O_RDONLY | O_CLOEXEC)) {
  for (const auto& note : state_.startupNotes()) log(note);
  if (!bundleReader_) {
    log("the bundle reader " + options_.bundleReader.string() +
        " cannot be opened: no extension can be activated");
  }
  // Only root can start a process as another user, so in other runs extensionUser_ stays empty.
  // The problem is remembered as well as logged, because launch() refuses to start an extension
  // while it is set.
  if (::geteuid() == 0) {
    if (passwd* user = ::getpwnam(options_.extensionUser.c_str())) {
      extensionUser_ = ExtensionUser{user->pw_uid, user->pw_gid};
    } else {
      extensionUserProblem_ = "the extension user " + options_.extensionUser +
                              " does not exist (scripts/setup.sh creates it)";
      log(*extensionUserProblem_);
    }
  }
  // Without the group, groupId_ stays empty, and admit() then finds no members besides root.
  if (group* entry = ::getgrnam(options_.group.c_str())) {
    groupId_ = entry->gr_gid;
  } else {
    log("the group " + options_.group + " does not exist: only root is served");
  }
}

Service::~Service() = default;

// Returns the reason when the service cannot listen. Leftovers and the lost session are dealt with
// before the first accept, because a client's start would apply new settings and overwrite the
// session marker.
std::optional<std::string> Service::start() {
  // A run that crashed may have left its device, routes, rules or resolver file behind.
  for (const auto& note : network_->removeLeftovers()) log(note);
  recordSessionLostWithService();
  std::error_code error;
  ::chmod(options_.stateDirectory.c_str(), 0755);
  fs::create_directories(options_.socketPath.parent_path(), error);
  // A socket left by an earlier run is replaced; anything else at that path is not ours to remove.
  auto status = fs::symlink_status(options_.socketPath, error);
  if (!error && fs::exists(status)) {
    if (!fs::is_socket(status)) return options_.socketPath.string() + " exists and is not a socket";
    fs::remove(options_.socketPath, error);
  }
  try {
    // Nobody but the owner may connect until the mode and group are right.
    mode_t previous = ::umask(0177);
    acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(
        io_, asio::local::stream_protocol::endpoint(options_.socketPath.string()));
    ::umask(previous);
  } catch (const std::system_error& failure) {
    return "cannot listen on " + options_.socketPath.string() + ": " + failure.what();
  }
  // The socket file was created with mode 0600, and the group is set before the mode is widened to
  // 0660, so no other group gets access in between. A failed change of group is an error only for
  // root; an unprivileged run goes on with its own group.
  if (groupId_ && ::chown(options_.socketPath.c_str(), 0, *groupId_) != 0 && ::geteuid() == 0) {
    return "cannot give the socket to group " + options_.group;
  }
  ::chmod(options_.socketPath.c_str(), 0660);
  log("listening on " + options_.socketPath.string());
  accept();
  return std::nullopt;
}

// Waits for one connection and arms itself again after handling it, so exactly one accept is
// pending while things go well.
void Service::accept() {
  acceptor_->async_accept(
      [this](const asio::error_code& error, asio::local::stream_protocol::socket socket) {
        // Closing the acceptor ends the pending wait with operation_aborted. The handler may also
        // come after shutdown() has reset acceptor_, and it must not arm another accept then.
        if (error == asio::error::operation_aborted || !acceptor_) return;
        if (error) return acceptLater(error);
        if (acceptFailing_) {
          acceptFailing_ = false;
          log("accepting connections again");
        }
        // The descriptor is taken out of the asio socket, because admit() needs the raw one to ask
        // who the peer is and then hands it to a channel.
        admit(ipc::Descriptor(socket.release()));
        accept();
      });
}

void Service::acceptLater(const asio::error_code& error) {
  // Out of descriptors the listening socket stays readable: retrying at once would spin.
  if (!acceptFailing_) {
    // The flag keeps a long shortage to one line in the log; the first accept that succeeds clears
    // it and logs the recovery.
    acceptFailing_ = true;
    log("cannot accept a connection (" + error.message() + "): trying again shortly");
  }
  acceptRetry_.expires_after(kAcceptRetryDelay);
  acceptRetry_.async_wait([this](const asio::error_code& waited) {
    // A cancelled wait is not a reason to retry, and the acceptor may have gone during the delay.
    if (!waited && acceptor_) accept();
  });
}

// Decides from the peer's credentials whether a connection becomes a client. Root always does,
// others when the service's group is their primary or a supplementary one, and the extension's
// user never does. If the credentials cannot be read, `member` stays false and the connection is
// refused.
void Service::admit(ipc::Descriptor socket) {
  auto credentials = ipc::peerCredentials(socket.get());
  bool admin = credentials && credentials->uid == 0;
  bool member = admin;
  // The extension speaks only through its own channel, whatever groups it may be in.
  bool extension = credentials && extensionUser_ && credentials->uid == extensionUser_->uid;
  std::vector<gid_t> groups = ipc::peerGroups(socket.get());
  if (!member && !extension && credentials && groupId_) {
    member = credentials->gid == *groupId_;
    for (gid_t gid : groups) member = member || gid == *groupId_;
  }
  // Every connection is bounded like every other of its user's, refused ones too.
  ipc::ChannelLimits limits;
  limits.maxQueuedBytes = ClientLimits::kQueuedBytesPerConnection;
  limits.frameTimeLimit = ClientLimits::kFrameTimeLimit;
  limits.budget = clientBudget_;
  // The owner ties the connection's bytes to its user's share of the budget; for root none is set.
  if (credentials && !admin) limits.owner = credentials->uid;
  // Consumes the socket, so it may be called once at most and nothing may use the socket after it.
  auto refuse = [&](Error error, bool linger) {
    auto channel = ipc::Channel::create(io_, std::move(socket), limits);
    channel->send({{"type", "notAuthorized"}, {"error", ipc::encodeError(error)}});
    if (!linger) {
      // One of many connections at once: its descriptor is given back at once.
      channel->close("refused");
      return;
    }
    // Closing at once would discard the answer along with the peer's unread request: the peer
    // gets the answer and the end of the stream, and is cut off if it lingers.
    channel->finishSending();
    // The wait ends after five seconds or when the channel closes and cancels it. Its handler
    // ignores the error because both ways lead to the same close.
    auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(5));
    channel->start([channel](ipc::Message) {}, [timer](const std::string&) { timer->cancel(); });
    timer->async_wait([channel, timer](const asio::error_code&) { channel->close("refused"); });
  };
  if (!member) return refuse(vpnError(VpnErrorCode::serviceUnavailable, "not authorized"), true);
  // Refused connections were never entered in clients_, so only admitted ones count towards the
  // bounds.
  std::size_t total = 0;
  std::size_t ofUser = 0;
  for (const auto& [number, each] : clients_) {
    ++total;
    if (each.who.uid == credentials->uid) ++ofUser;
  }
  // Root is held to neither bound: members cannot lock it out.
  if (!admin &&
      (total >= ClientLimits::kConnectionsInTotal || ofUser >= ClientLimits::kConnectionsPerUser)) {
    return refuse(
        vpnError(VpnErrorCode::serviceUnavailable, "too many connections",
                 "the service serves at most " + std::to_string(ClientLimits::kConnectionsPerUser) +
                     " connections of one user and " +
                     std::to_string(ClientLimits::kConnectionsInTotal) + " in all"),
        false);
  }
  auto channel = ipc::Channel::create(io_, std::move(socket), std::move(limits));
  // The handlers below keep this number and not a pointer, because the client may have gone by the
  // time they run.
  std::uint64_t number = nextClient_++;
  clients_[number] =
      Client{number, channel, Requester{credentials->uid, credentials->gid, std::move(groups)},
             admin, false};
  channel->start(
      [this, number](ipc::Message message) { onClientMessage(number, std::move(message)); },
      [this, number](const std::string& reason) {
        // A peer that simply hangs up is ordinary and not worth a line in the log.
        if (reason != "connection closed by peer") {
          log("client " + std::to_string(number) + " disconnected: " + reason);
        }
        onClientClosed(number);
      });
}

// Null when the client has left. Replies that come later, from the extension or a bundle read,
// look their client up again through this.
Service::Client* Service::client(std::uint64_t number) {
  auto found = clients_.find(number);
  return found == clients_.end() ? nullptr : &found->second;
}

void Service::replyTo(std::uint64_t number, json reply) {
  if (Client* target = client(number)) target->channel->send(reply);
}

// The client is erased first, so answerAll() finds no channel for it and reaches only the
// followers. Its number may still be in the follower list of another request, where replyTo()
// later drops the answer.
void Service::onClientClosed(std::uint64_t number) {
  clients_.erase(number);
  // Requests that only this client could answer end with it.
  // Requests of the same user that waited for them are told.
  const json canceled = ipc::errorReply(
      0, systemExtensionError(SystemExtensionErrorCode::requestCanceled, "request canceled"));
  for (auto it = activations_.begin(); it != activations_.end();) {
    // A request that waits for approval stays, since root and not this client decides it. One that
    // still waits for the client's answer to the replace question can never be settled, so its
    // copy is discarded.
    if (it->second.client == number && !it->second.awaitingApproval) {
      extensions_.discard(it->second.version);
      answerAll(number, it->second.request, it->second.followers, canceled);
      it = activations_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = bundleReads_.begin(); it != bundleReads_.end();) {
    if (it->second.client == number) {
      // Should the cancelled read still report, onBundleRead() finds no entry under its number and
      // returns.
      it->second.reading->cancel();
      answerAll(number, it->second.request, it->second.followers, canceled);
      it = bundleReads_.erase(it);
    } else {
      ++it;
    }
  }
}

// Null both when the configuration does not exist and when the client may not use it, so callers
// give the same answer for either.
const ipc::ConfigurationRecord* Service::visible(const Client& client,
                                                 const std::string& identifier) const {
  return mayUse(client, identifier) ? state_.find(identifier) : nullptr;
}

// A configuration without a recorded owner is usable by nobody, root included.
bool Service::mayUse(const Client& client, const std::string& identifier) const {
  auto owner = state_.ownerOf(identifier);
  return owner && (client.admin || *owner == client.who.uid);
}

// Checks the form of a request and passes it on by type. The larger handlers send their own
// replies; the short ones answer here.
void Service::onClientMessage(std::uint64_t number, ipc::Message message) {
  Client* from = client(number);
  if (!from) return;
  const json& body = message.body;
  auto type = ipc::textMember(body, "type");
  // An answer to the replace question gets no reply of its own. It is taken out before the check
  // below, which would close the connection if it lacked an id.
  if (type == "replaceAnswer") {
    handleReplaceAnswer(*from, body);
    return;
  }
  auto id = ipc::idMember(body);
  // Without an id no reply could be matched to the request, so the connection is closed instead of
  // answered.
  if (!type || !id) {
    from->channel->close("a request without a type or an id");
    return;
  }
  auto fail = [&](Error error) { from->channel->send(ipc::errorReply(*id, error)); };
  // A reply that cannot travel (larger than a message may be) is answered with why not, so the
  // client never waits for it.
  auto answer = [&](const json& reply) {
    // A refused send on a channel that is still open is taken to mean that the reply was too
    // large. The shift by 20 turns bytes into MiB: 1048576 bytes give 1.
    if (!from->channel->send(reply) && from->channel->isOpen()) {
      fail(vpnError(VpnErrorCode::configurationReadWriteFailed, "The reply is too large",
                    "it exceeds " + std::to_string(ipc::kMaxBodyBytes >> 20) + " MiB"));
    }
  };
  auto identifier = ipc::textMember(body, "identifier");
  auto adminOnly = [&]() {
    if (from->admin) return true;
    fail(Error(kPlatformErrorDomain, 1, "not authorized", "only root may do this"));
    return false;
  };

  if (*type == "loadAll") {
    json reply = ipc::reply(*id);
    reply["configurations"] = json::array();
    for (const auto& record : state_.configurations()) {
      // Other users' configurations are left out silently; root gets them all.
      if (!mayUse(*from, record.identifier)) continue;
      json item = ipc::encodeConfiguration(record);
      item["status"] = static_cast<int>(statusOf(record.identifier));
      reply["configurations"].push_back(std::move(item));
    }
    answer(reply);
  } else if (*type == "save") {
    handleSave(*from, *id, body);
  } else if (*type == "load" || *type == "remove" || *type == "status" ||
             *type == "lastDisconnectError") {
    if (!identifier)
      return fail(
          vpnError(VpnErrorCode::configurationInvalid, "The request names no configuration"));
    // Another user's configuration is, to this client, one that does not exist.
    const auto* record = visible(*from, *identifier);
    // For a configuration the client cannot see, "status" answers `invalid` and
    // "lastDisconnectError" answers null, both as successful replies. "load" and "remove" answer
    // with an error instead.
    if (*type == "status") {
      json reply = ipc::reply(*id);
      reply["status"] = static_cast<int>(record ? statusOf(*identifier) : VpnStatus::invalid);
      return (void)from->channel->send(reply);
    }
    if (*type == "lastDisconnectError") {
      json reply = ipc::reply(*id);
      auto error = record ? state_.lastDisconnectError(*identifier) : std::nullopt;
      reply["lastError"] = error ? ipc::encodeError(*error) : json(nullptr);
      return (void)from->channel->send(reply);
    }
    if (!record) return fail(unknownConfiguration());
    if (*type == "load") {
      json reply = ipc::reply(*id);
      reply["configuration"] = ipc::encodeConfiguration(*record);
      reply["configuration"]["status"] = static_cast<int>(statusOf(*identifier));
      return answer(reply);
    }
    // The stop begins while the record still exists, so setStatus() can look up the owner to
    // notify. When the process ends later, onExtensionEnded() no longer finds the record and
    // reports `invalid`.
    if (session_ && session_->configuration == *identifier && !session_->stopping) {
      beginStop(StopReason::configurationRemoved);
    }
    if (auto error = state_.remove(*identifier)) return fail(*error);
    statuses_.erase(*identifier);
    from->channel->send(ipc::reply(*id));
  } else if (*type == "start") {
    handleStart(*from, *id, body);
  } else if (*type == "stop") {
    handleStop(*from, *id, body);
  } else if (*type == "sendMessage") {
    handleSendMessage(*from, *id, body);
  } else if (*type == "subscribe") {
    // Only changes from here on are sent; a client that needs the present status has to ask for
    // it.
    from->subscribed = true;
    from->channel->send(ipc::reply(*id));
  } else if (*type == "activate") {
    handleActivate(*from, *id, body);
  } else if (*type == "approve" || *type == "deny") {
    if (adminOnly()) handleApproval(*from, *id, body, *type == "approve");
  } else if (*type == "show") {
    if (!adminOnly()) return;
    json reply = describe();
    reply["type"] = "reply";
    reply["id"] = *id;
    answer(reply);
  } else if (*type == "sleep") {
    if (adminOnly()) handleSleep(*from, *id);
  } else if (*type == "wake") {
    if (!adminOnly()) return;
    wake();
    from->channel->send(ipc::reply(*id));
  } else {
    fail(Error(kPlatformErrorDomain, 2, "unknown request", *type));
  }
}

// Creates a configuration when the identifier is empty and otherwise changes one that the client
// can see. Saving it as disabled also stops its running tunnel, after the reply has gone out.
void Service::handleSave(Client& from, std::uint64_t id, const json& body) {
  auto member = body.find("configuration");
  auto decoded = member == body.end() ? ipc::Decoded<ipc::ConfigurationRecord>::fail("missing")
                                      : ipc::decodeConfiguration(*member);
  if (!decoded) {
    from.channel->send(
        ipc::errorReply(id, vpnError(VpnErrorCode::configurationInvalid,
                                     "The VPN configuration is not valid", decoded.reason)));
    return;
  }
  ipc::ConfigurationRecord record = std::move(*decoded.value);
  if (record.identifier.empty()) {
    record.identifier = newName();
  } else if (!visible(from, record.identifier)) {
    // A configuration removed meanwhile is not brought back under its old name, and another
    // user's is not this client's to change.
    from.channel->send(ipc::errorReply(id, unknownConfiguration()));
    return;
  }
  if (auto error = state_.save(record, from.who.uid)) {
    from.channel->send(ipc::errorReply(id, *error));
    return;
  }
  json reply = ipc::reply(id);
  reply["identifier"] = record.identifier;
  from.channel->send(reply);
  if (session_ && session_->configuration == record.identifier && !record.enabled &&
      !session_->stopping) {
    beginStop(StopReason::configurationDisabled);
  }
}

// Checks the request first and then takes one of three ways: the tunnel is already up or starting,
// another session has to end first, or the extension is launched now. A successful reply means
// that the start was accepted; whether the tunnel connects is told by later status notices.
void Service::handleStart(Client& from, std::uint64_t id, const json& body) {
  auto identifier = ipc::textMember(body, "identifier");
  std::optional<ProviderDictionary> options;
  if (auto member = body.find("options"); member != body.end()) {
    auto decoded = ipc::decodeDictionary(*member);
    if (!decoded) {
      from.channel->send(
          ipc::errorReply(id, vpnError(VpnErrorCode::configurationInvalid,
                                       "The start options are not valid", decoded.reason)));
      return;
    }
    options = std::move(*decoded.value);
  }
  const auto* record = identifier ? visible(from, *identifier) : nullptr;
  if (!record) {
    from.channel->send(ipc::errorReply(
        id, vpnError(VpnErrorCode::configurationInvalid, "The VPN configuration is not saved")));
    return;
  }
  if (!record->enabled) {
    from.channel->send(ipc::errorReply(
        id, vpnError(VpnErrorCode::configurationDisabled, "The VPN configuration is disabled")));
    return;
  }
  if (!record->protocol) {
    from.channel->send(
        ipc::errorReply(id, vpnError(VpnErrorCode::configurationInvalid,
                                     "The VPN configuration has no tunnel provider")));
    return;
  }
  if (!extensions_.installed(record->protocol->providerBundleIdentifier)) {
    from.channel->send(ipc::errorReply(
        id, vpnError(VpnErrorCode::configurationInvalid, "The VPN extension is not installed",
                     record->protocol->providerBundleIdentifier + " is not activated")));
    return;
  }
  // Suppose A runs and B is started: B becomes `next` and shows as connecting, A is stopped, and
  // onExtensionEnded() launches B. If C is started meanwhile, it takes B's place and B goes back
  // to disconnected. Starting A again while it is stopping queues A itself.
  if (session_) {
    if (session_->configuration == *identifier && !session_->stopping) {
      from.channel->send(ipc::reply(id));  // already starting or running
      return;
    }
    // One tunnel at a time: the new start waits for the running one to end.
    if (session_->next && session_->next->configuration != *identifier) {
      setStatus(session_->next->configuration, VpnStatus::disconnected);
    }
    session_->next = PendingStart{*identifier, std::move(options)};
    setStatus(*identifier, VpnStatus::connecting);
    // A session that is already stopping is left alone, since a second stop request would restart
    // its time limit.
    if (!session_->stopping) beginStop(StopReason::superceded);
    from.channel->send(ipc::reply(id));
    return;
  }
  if (auto error = launch(*identifier, std::move(options))) {
    from.channel->send(ipc::errorReply(id, *error));
    return;
  }
  from.channel->send(ipc::reply(id));
}

// Deals with a waiting start and with the running tunnel separately, since the identifier may name
// either. The reply is a success even when there was nothing to stop, so repeating a stop is
// harmless.
void Service::handleStop(Client& from, std::uint64_t id, const json& body) {
  auto identifier = ipc::textMember(body, "identifier");
  if (identifier && session_ && mayUse(from, *identifier)) {
    if (session_->next && session_->next->configuration == *identifier) {
      session_->next.reset();
      setStatus(*identifier, VpnStatus::disconnected);
    }
    if (session_->configuration == *identifier && !session_->stopping) {
      beginStop(StopReason::userInitiated);
    }
  }
  from.channel->send(ipc::reply(id));
}

void Service::handleSendMessage(Client& from, std::uint64_t id, const json& body) {
  auto identifier = ipc::textMember(body, "identifier");
  auto bytes = body.contains("message") ? ipc::decodeBytes(body["message"]) : std::nullopt;
  if (!bytes) {
    from.channel->send(
        ipc::errorReply(id, Error(kPlatformErrorDomain, 3, "The message is not valid")));
    return;
  }
  // A user who may not use the configuration gets the same answer as for a tunnel that is not
  // running.
  if (!identifier || !session_ || session_->configuration != *identifier || !session_->started ||
      session_->stopping || !mayUse(from, *identifier)) {
    from.channel->send(ipc::errorReply(id, notRunning()));
    return;
  }
  // Accepted now; the extension's answer follows as a notice, so that a refusal never waits for
  // a provider that takes its time to answer.
  from.channel->send(ipc::reply(id));
  std::uint64_t number = from.number;
  // The acknowledgement above has to go first, because sendToExtension() calls the handler at once
  // when the send fails. The client is looked up again by number, as it may leave before the
  // provider answers.
  sendToExtension("appMessage", {{"message", ipc::encodeBytes(*bytes)}, {"wantsReply", true}},
                  [this, number, id](const json& reply) {
                    // The notice carries the id of the client's request. The message stays null
                    // when the provider gave none or the session ended first.
                    json answer = {{"type", "providerReply"}, {"id", id}, {"message", nullptr}};
                    if (auto message = reply.find("message");
                        message != reply.end() && message->is_string()) {
                      answer["message"] = *message;
                    }
                    if (Client* target = client(number)) target->channel->send(answer);
                  });
}

// The reply is held back until the tunnel is ready, so the caller knows when the machine may
// sleep.
void Service::handleSleep(Client& from, std::uint64_t id) {
  std::uint64_t number = from.number;
  prepareForSleep([this, number, id] { replyTo(number, ipc::reply(id)); });
}

// Calls `ready` at once when no tunnel is up. Otherwise it is called on the extension's reply, or
// with an error from onExtensionEnded() if the process ends first, so the caller is released
// either way.
void Service::prepareForSleep(std::function<void()> ready) {
  if (!session_ || !session_->started || session_->stopping) {
    ready();
    return;
  }
  log("the machine sleeps: the tunnel of " + session_->configuration + " prepares");
  sendToExtension("sleep", json::object(), [ready = std::move(ready)](const json&) {
    log("the tunnel is ready for sleep");
    ready();
  });
}

// A notice without an id: no reply is expected, and it is dropped when no tunnel is up.
void Service::wake() {
  if (session_ && session_->started && !session_->stopping) {
    log("the machine woke: the tunnel of " + session_->configuration + " resumes");
    session_->channel->send({{"type", "wake"}});
  }
}

// ---- Activation -------------------------------------------------------------------------------

void Service::handleActivate(Client& from, std::uint64_t id, const json& body) {
  auto bundleIdentifier = ipc::textMember(body, "bundleIdentifier");
  auto bundlePath = ipc::textMember(body, "bundlePath");
  auto refuse = [&](Error error) {
    log("activation of " + bundleIdentifier.value_or("?") + " refused: " + error.text());
    from.channel->send(ipc::errorReply(id, error));
  };
  if (!bundleIdentifier || !bundlePath) {
    return refuse(systemExtensionError(SystemExtensionErrorCode::extensionNotFound,
                                       "The request names no extension bundle"));
  }
  if (!isValidBundleIdentifier(*bundleIdentifier)) {
    return refuse(systemExtensionError(SystemExtensionErrorCode::extensionMissingIdentifier,
                                       "The extension's identifier is not valid"));
  }
  const fs::path source(*bundlePath);
  // A system extension is a folder named for its identifier; anything else (an application's
  // bundle, say) is not one to activate.
  if (!source.is_absolute() || source.filename() != *bundleIdentifier + ".systemextension") {
    // For org.example.tunnel the last path element has to be org.example.tunnel.systemextension. A
    // trailing slash makes filename() empty, so such a path is refused too.
    return refuse(systemExtensionError(
        SystemExtensionErrorCode::extensionNotFound, "The extension bundle was not found",
        *bundlePath + " is not the folder of " + *bundleIdentifier + ".systemextension"));
  }
  // Done before the limit is checked, so the user's own earlier read gives up its place to this
  // one. From here on the requests it replaced depend on this one for their answer, also if it is
  // refused as busy.
  auto followers = supersede(from.who.uid, *bundleIdentifier);
  if (bundleReads_.size() >= ClientLimits::kBundleReadsInTotal) {
    auto busy = systemExtensionError(SystemExtensionErrorCode::unknown,
                                     "The platform is busy with other activations",
                                     "try again once they have ended");
    answerAll(0, 0, followers, ipc::errorReply(0, busy));
    return refuse(busy);
  }
  // The number stays with the request when it moves from bundleReads_ to activations_.
  const std::uint64_t number = nextActivation_++;
  auto reading = BundleImport::start(
      io_, bundleReader_.get(), from.who, source, extensions_.incomingPath(), BundleLimits{},
      [this, number](std::optional<Error> failure) { onBundleRead(number, std::move(failure)); });
  bundleReads_[number] = BundleRead{
      from.number, id, from.who.uid, *bundleIdentifier, std::move(reading), std::move(followers)};
}

// Takes over a finished read. The bundle is adopted into the store and then goes one of three
// ways: a question to the client, installation at once or a wait for approval. A missing entry
// means that the request was cancelled or superseded meanwhile.
void Service::onBundleRead(std::uint64_t number, std::optional<Error> failure) {
  auto found = bundleReads_.find(number);
  if (found == bundleReads_.end()) return;
  // Moved out before the entry is erased, because the read's target, requester and followers are
  // still needed below.
  BundleRead read = std::move(found->second);
  bundleReads_.erase(found);
  Client* from = client(read.client);
  std::optional<ExtensionStore::Adopted> adopted;
  Error refusal;
  if (failure) {
    refusal = *failure;
  } else {
    adopted = extensions_.adopt(read.reading->target(), read.bundleIdentifier, *verifier_, refusal);
  }
  if (!adopted) {
    log("activation of " + read.bundleIdentifier + " refused: " + refusal.text());
    answerAll(read.client, read.request, read.followers, ipc::errorReply(0, refusal));
    return;
  }
  // With its client gone nobody could answer a replace question, so the adopted copy is discarded
  // and the followers are told.
  if (!from) {
    extensions_.discard(adopted->version);
    answerAll(0, 0, read.followers,
              ipc::errorReply(0, systemExtensionError(SystemExtensionErrorCode::requestCanceled,
                                                      "request canceled")));
    return;
  }
  const BundleInfo& info = adopted->info;
  Activation activation{read.client,      read.request, read.requester, read.bundleIdentifier,
                        adopted->version, info,         false,          std::move(read.followers)};
  // When a copy is already installed, the client decides by a "replaceAnswer" with the same id,
  // and the activation waits with awaitingApproval false. A first installation waits for root
  // instead, unless autoApprove is set.
  if (auto existing = extensions_.installed(read.bundleIdentifier)) {
    activations_[number] = activation;
    json question = {{"type", "replace"},
                     {"id", read.request},
                     {"existing", bundleJson(*existing)},
                     {"replacement", bundleJson(info)}};
    from->channel->send(question);
    return;
  }
  if (options_.autoApprove) {
    finishActivation(activation, false);
    return;
  }
  activation.awaitingApproval = true;
  activations_[number] = activation;
  log("activation of " + read.bundleIdentifier +
      " waits for approval (vantorq-platformctl approve " + read.bundleIdentifier + ")");
  from->channel->send({{"type", "needsApproval"}, {"id", read.request}});
}

// Ends the user's requests that a new activation replaces and returns those that now wait for its
// result. If client 4 sent request 1 and client 5 then sent request 2 for the same bundle, the
// second carries {4, 1} as follower; a third request gets {5, 2} and {4, 1}. Requests of other
// users are not touched.
std::vector<Service::Waiter> Service::supersede(uid_t requester,
                                                const std::string& bundleIdentifier) {
  std::vector<Waiter> followers;
  auto follow = [&](std::uint64_t client, std::uint64_t request, std::vector<Waiter>& more) {
    followers.push_back({client, request});
    followers.insert(followers.end(), more.begin(), more.end());
  };
  for (auto it = bundleReads_.begin(); it != bundleReads_.end();) {
    BundleRead& read = it->second;
    if (read.requester != requester) {
      ++it;
      continue;
    }
    read.reading->cancel();
    // Every read of this user is cancelled, but only those for the same bundle join the new
    // request. The others are answered as superseded.
    if (read.bundleIdentifier == bundleIdentifier) {
      follow(read.client, read.request, read.followers);
    } else {
      // One bundle at a time is read for a user.
      answerAll(
          read.client, read.request, read.followers,
          ipc::errorReply(0, systemExtensionError(SystemExtensionErrorCode::requestSuperseded,
                                                  "The request was replaced by a newer one")));
    }
    it = bundleReads_.erase(it);
  }
  for (auto it = activations_.begin(); it != activations_.end();) {
    // Adopted requests are replaced only for the same bundle, and their copies are discarded
    // because the new read brings another.
    if (it->second.requester == requester && it->second.bundleIdentifier == bundleIdentifier) {
      extensions_.discard(it->second.version);
      follow(it->second.client, it->second.request, it->second.followers);
      it = activations_.erase(it);
    } else {
      ++it;
    }
  }
  return followers;
}

// Sends one result to the request itself and to all that follow it, setting the id for each in
// turn; the id in the reply passed in is only a placeholder. Client 0 means that just the
// followers are to be told.
void Service::answerAll(std::uint64_t client, std::uint64_t request,
                        const std::vector<Waiter>& followers, json reply) {
  if (client != 0) {
    reply["id"] = request;
    replyTo(client, reply);
  }
  for (const auto& waiter : followers) {
    reply["id"] = waiter.request;
    replyTo(waiter.client, reply);
  }
}

// Settles an activation that waits for its client's decision. It is matched by client number as
// well as request id, because two clients may use the same id. A malformed or unmatched answer is
// ignored.
void Service::handleReplaceAnswer(Client& from, const json& body) {
  auto id = ipc::idMember(body);
  auto replace = body.find("replace");
  if (!id || replace == body.end() || !replace->is_boolean()) return;
  for (auto it = activations_.begin(); it != activations_.end(); ++it) {
    Activation& activation = it->second;
    if (activation.client != from.number || activation.request != *id ||
        activation.awaitingApproval) {
      continue;
    }
    if (!replace->get<bool>()) {
      extensions_.discard(activation.version);
      answerAll(activation.client, activation.request, activation.followers,
                ipc::errorReply(0, systemExtensionError(SystemExtensionErrorCode::requestCanceled,
                                                        "request canceled")));
    } else {
      // A running tunnel keeps its copy; the new one takes over when it ends.
      bool inUse = session_ && session_->bundleIdentifier == activation.bundleIdentifier;
      // This has to come before the erase below, since `activation` refers into the map entry.
      finishActivation(activation, inUse);
    }
    activations_.erase(it);
    return;
  }
}

// Applies root's decision to all requests that wait for this bundle, whichever users sent them.
// They are taken out of the map first, so a second decision finds none and gets an error.
void Service::handleApproval(Client& from, std::uint64_t id, const json& body, bool approve) {
  auto bundleIdentifier = ipc::textMember(body, "bundleIdentifier");
  std::vector<Activation> waiting;
  for (auto it = activations_.begin(); it != activations_.end();) {
    if (it->second.awaitingApproval && bundleIdentifier &&
        it->second.bundleIdentifier == *bundleIdentifier) {
      waiting.push_back(it->second);
      it = activations_.erase(it);
    } else {
      ++it;
    }
  }
  if (waiting.empty()) {
    from.channel->send(ipc::errorReply(
        id, systemExtensionError(SystemExtensionErrorCode::extensionNotFound,
                                 "No request for this extension waits for approval")));
    return;
  }
  // The newest request is the copy installed; every request waiting for it gets the result.
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    Activation& activation = waiting[i];
    if (!approve) {
      extensions_.discard(activation.version);
      answerAll(
          activation.client, activation.request, activation.followers,
          ipc::errorReply(0, systemExtensionError(SystemExtensionErrorCode::authorizationRequired,
                                                  "The extension was not approved")));
    } else if (i + 1 < waiting.size()) {
      extensions_.discard(activation.version);
      json result = ipc::reply(0);
      result["result"] = 0;
      answerAll(activation.client, activation.request, activation.followers, result);
    } else {
      finishActivation(activation, false);
    }
  }
  from.channel->send(ipc::reply(id));
}

// Installs the adopted copy and answers all who wait for it. The result is 0 when the copy is in
// place now and 1 when it is staged until the running tunnel ends. If the installation fails, the
// copy is discarded and they get the error.
void Service::finishActivation(Activation& activation, bool stage) {
  if (auto error = extensions_.install(activation.bundleIdentifier, activation.version, stage)) {
    extensions_.discard(activation.version);
    answerAll(activation.client, activation.request, activation.followers,
              ipc::errorReply(0, *error));
    return;
  }
  log("installed " + activation.bundleIdentifier + " " + activation.info.shortVersion + " (" +
      activation.info.bundleVersion + ")" + (stage ? " for the next start" : ""));
  json result = ipc::reply(0);
  result["result"] = stage ? 1 : 0;
  answerAll(activation.client, activation.request, activation.followers, result);
}

// Collects the whole state without regard to owners, so the "show" request checks for root before
// calling it.
json Service::describe() const {
  json value = {{"configurations", json::array()},
                {"statuses", json::object()},
                {"extensions", json::array()},
                {"network", network_->describe()}};
  for (const auto& record : state_.configurations()) {
    value["configurations"].push_back(ipc::encodeConfiguration(record));
    value["statuses"][record.identifier] = static_cast<int>(statusOf(record.identifier));
  }
  for (const auto& identifier : extensions_.bundleIdentifiers()) {
    json item = bundleJson(*extensions_.installed(identifier));
    if (auto staged = extensions_.staged(identifier)) item["staged"] = bundleJson(*staged);
    value["extensions"].push_back(std::move(item));
  }
  if (session_) {
    value["session"] = {{"configuration", session_->configuration}, {"pid", session_->pid}};
  }
  return value;
}

// ---- Sessions ---------------------------------------------------------------------------------

VpnStatus Service::statusOf(const std::string& configuration) const {
  auto found = statuses_.find(configuration);
  return found == statuses_.end() ? VpnStatus::disconnected : found->second;
}

// Records a status and notifies subscribers, but not when it is repeated. A first "disconnected"
// is still sent: statusOf() would return the same value by default, but the map has no entry yet.
// Callers pass `owner` when the record is already gone and cannot supply it.
void Service::setStatus(const std::string& configuration, VpnStatus status,
                        std::optional<uid_t> owner) {
  if (statusOf(configuration) == status && statuses_.contains(configuration)) return;
  statuses_[configuration] = status;
  if (!owner) owner = state_.ownerOf(configuration);
  json notice = {{"type", "statusChanged"},
                 {"identifier", configuration},
                 {"status", static_cast<int>(status)}};
  // Only its owner and root hear of a configuration.
  for (auto& [number, each] : clients_) {
    if (each.subscribed && (each.admin || (owner && *owner == each.who.uid))) {
      each.channel->send(notice);
    }
  }
}

// Starts the extension's process and makes it the current session. An error is returned before
// session_ is set or the marker written, so a failed launch leaves no session behind. The status
// stays at connecting until the extension has answered "startTunnel".
std::optional<Error> Service::launch(const std::string& configuration,
                                     std::optional<ProviderDictionary> options) {
  const auto* record = state_.find(configuration);
  const std::string bundle = record->protocol->providerBundleIdentifier;
  if (extensionUserProblem_) {
    return vpnError(VpnErrorCode::connectionFailed, "The VPN extension cannot be started",
                    *extensionUserProblem_);
  }
  std::string whyNot;
  fs::path bundleDirectory = extensions_.currentPath(bundle);
  auto info = readBundleManifest(bundleDirectory, whyNot);
  if (!info) {
    return vpnError(VpnErrorCode::configurationInvalid, "The VPN extension is not installed",
                    whyNot);
  }
  // The environment is built from nothing, so the extension sees only the variables listed or
  // copied here. The second one tells it which descriptor is its channel to the service.
  std::vector<std::string> environment = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "VANTORQ_PLATFORM_CHANNEL_FD=" + std::to_string(kExtensionChannelDescriptor)};
  // The service's own settings for the product (a group container, for instance) reach the
  // extension; the client socket does not, since the extension never uses it.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    // VANTORQ_X=1 is passed on, while VANTORQ_PLATFORM_X=1 is not.
    if (text.starts_with("VANTORQ_") && !text.starts_with("VANTORQ_PLATFORM_")) {
      environment.push_back(text);
    }
  }
  auto launched =
      launchExtension(bundleDirectory / info->executable, extensionUser_, environment, whyNot);
  if (!launched) {
    return vpnError(VpnErrorCode::connectionFailed, "The VPN extension cannot be started", whyNot);
  }
  auto session = std::make_unique<Session>(io_);
  // A fresh name for each launch is the key under which the network backend keeps the settings, so
  // clearing an ended session cannot affect the next one, even of the same configuration.
  session->name = "session-" + std::to_string(++sessionCounter_);
  session->configuration = configuration;
  // Kept in the session because the record may be removed while the tunnel runs, and its owner
  // must still hear how it ended.
  session->owner = state_.ownerOf(configuration).value_or(0);
  session->bundleIdentifier = bundle;
  session->options = std::move(options);
  session->pid = launched->pid;
  // A pidfd becomes readable when its process ends, so the end arrives as an ordinary event on io_
  // and needs no signal handler.
  session->pidWatch =
      std::make_unique<asio::posix::stream_descriptor>(io_, launched->pidfd.release());
  session->channel = ipc::Channel::create(io_, std::move(launched->channel));
  session_ = std::move(session);
  // The handlers compare this pointer with session_ before they use it, because they may still run
  // after the session has ended or been replaced.
  Session* current = session_.get();
  session_->channel->start(
      [this, current](ipc::Message message) {
        if (session_.get() == current) onExtensionMessage(std::move(message));
      },
      [this, current](const std::string& reason) {
        if (session_.get() != current) return;
        // The process goes with its channel; if it lingers, it is ended.
        if (!current->exitSent) {
          log("the extension's channel closed: " + reason);
          // Nothing more can be sent, so the exit request counts as done and only the deadline is
          // armed. `stopping` is left as it was, so a channel that closes during normal running
          // still makes the end count as unexpected.
          current->exitSent = true;
          killAfter(*current, kExitTimeLimit);
        }
      });
  session_->pidWatch->async_wait(asio::posix::stream_descriptor::wait_read,
                                 [this, current](const asio::error_code& error) {
                                   if (error || session_.get() != current) return;
                                   onExtensionEnded();
                                 });
  setStatus(configuration, VpnStatus::connecting);
  log("started the extension for " + configuration + " (pid " + std::to_string(current->pid) + ")");
  markSession(configuration);
  return std::nullopt;
}

fs::path Service::sessionMarkerPath() const {
  return options_.stateDirectory / "session";
}

void Service::markSession(const std::string& configuration) {
  // Which configuration has a running session, for the next run should this one die with it:
  // the session's end is then never recorded otherwise.
  std::ofstream marker(sessionMarkerPath(), std::ios::trunc);
  marker << configuration;
  if (!marker.flush()) log("cannot write " + sessionMarkerPath().string());
}

void Service::unmarkSession() {
  std::error_code error;
  fs::remove(sessionMarkerPath(), error);
}

// A session that ends normally removes the marker, so finding one means that the earlier run ended
// first. It is removed even when its configuration no longer exists, so the loss is recorded once.
void Service::recordSessionLostWithService() {
  std::ifstream marker(sessionMarkerPath());
  if (!marker) return;
  std::string configuration;
  std::getline(marker, configuration);
  marker.close();
  if (state_.find(configuration)) {
    // Its last error would otherwise be that of an earlier session.
    auto lost = vpnError(VpnErrorCode::connectionFailed,
                         "The VPN service stopped while the tunnel was running",
                         "the tunnel ended with an earlier run of the service");
    if (auto error = state_.setLastDisconnectError(configuration, lost)) {
      log("the disconnect error could not be stored: " + error->text());
    }
    log("the tunnel of " + configuration + " ended with an earlier run of the service");
  }
  unmarkSession();
}

// Needs a session. The handler is called once: with the reply, with an error at once if the send
// fails, or with an error when the process ends. A handler therefore has to cope with running
// before this function returns.
void Service::sendToExtension(const char* type, json body,
                              std::function<void(const json&)> onReply) {
  std::uint64_t id = session_->nextRequest++;
  body["type"] = type;
  body["id"] = id;
  session_->pending[id] = std::move(onReply);
  if (!session_->channel->send(body)) {
    // Taken out of the map before the call, so the handler may itself send a request and change
    // `pending`.
    auto handler = std::move(session_->pending[id]);
    session_->pending.erase(id);
    handler({{"error", ipc::encodeError(notRunning())}});
  }
}

// Handles what the extension sends, replies to the service's own requests as well as requests of
// its own. Callers have checked that the message belongs to the current session.
void Service::onExtensionMessage(ipc::Message message) {
  const json& body = message.body;
  auto type = ipc::textMember(body, "type");
  if (!type) {
    session_->channel->close("a message without a type");
    return;
  }
  if (*type == "hello") {
    onExtensionHello(body);
  } else if (*type == "reply") {
    auto id = ipc::idMember(body);
    auto found = id ? session_->pending.find(*id) : session_->pending.end();
    // A reply without an id, or one to a request that is no longer pending, is ignored.
    if (found == session_->pending.end()) return;
    auto handler = std::move(found->second);
    session_->pending.erase(found);
    handler(body);
  } else if (*type == "setTunnelNetworkSettings") {
    auto id = ipc::idMember(body);
    if (!id) return;
    // Leaving the settings out is treated the same as sending null.
    auto settings = body.contains("settings") ? ipc::decodeSettings(body["settings"])
                                              : ipc::decodeSettings(json(nullptr));
    if (!settings) {
      session_->channel->send(ipc::errorReply(
          *id, Error(kPlatformErrorDomain, 1, "The tunnel's network settings are not valid",
                     settings.reason)));
      return;
    }
    ipc::Descriptor packetInterface;
    // A stopping session gets no new settings, since those it has are about to be cleared.
    auto error = session_->stopping
                     ? std::optional<Error>(notRunning())
                     : network_->apply(session_->name, *settings.value, packetInterface);
    if (error) {
      session_->channel->send(ipc::errorReply(*id, *error));
    } else if (packetInterface) {
      // The count in the body announces the descriptor that travels with the message.
      json reply = ipc::reply(*id);
      reply["descriptors"] = 1;
      session_->channel->send(reply, {packetInterface.get()});
    } else {
      session_->channel->send(ipc::reply(*id));
    }
  } else if (*type == "cancelTunnelWithError") {
    // Once a stop is under way its cause is settled, and a late report from the provider does not
    // replace it.
    if (session_->stopping) return;
    std::optional<Error> error;
    if (auto member = body.find("error"); member != body.end() && !member->is_null()) {
      auto decoded = ipc::decodeError(*member);
      // An error that cannot be decoded still counts as a failure and is replaced by a general
      // one. Without any error the tunnel is taken to have ended itself on purpose.
      error = decoded ? *decoded.value
                      : vpnError(VpnErrorCode::connectionFailed, "The VPN tunnel failed");
    }
    session_->endError = error;
    beginStop(error ? StopReason::providerFailed : StopReason::none);
  }
}

// The first message of an extension: it settles the version and leads to "startTunnel". A repeated
// hello is ignored, so the tunnel cannot be started twice.
void Service::onExtensionHello(const json& body) {
  if (session_->helloSeen) return;
  session_->helloSeen = true;
  // A missing version reads as 0 and is refused like any other mismatch. Nothing has been started
  // yet, so the extension is told to exit without a "stopTunnel".
  if (body.value("version", 0) != 1) {
    session_->endError =
        vpnError(VpnErrorCode::connectionFailed, "The VPN extension cannot be started",
                 "the extension speaks another version of the platform");
    session_->stopping = true;
    sendExit();
    return;
  }
  // A stop that came before the hello has already sent the exit; here only its time limit starts
  // again.
  if (session_->stopping) {
    sendExit();
    return;
  }
  const auto* record = state_.find(session_->configuration);
  json protocol = record ? ipc::encodeConfiguration(*record)["protocol"] : json(nullptr);
  Session* current = session_.get();
  sendToExtension("startTunnel",
                  {{"options", ipc::encodeDictionary(session_->options)}, {"protocol", protocol}},
                  [this, current](const json& reply) {
                    // If a stop began while the tunnel was starting, a late success must not turn
                    // the status back to connected. The pointer is compared first because
                    // `current` may no longer exist.
                    if (session_.get() != current || current->stopping) return;
                    if (auto member = reply.find("error"); member != reply.end()) {
                      auto decoded = ipc::decodeError(*member);
                      current->endError = decoded ? *decoded.value
                                                  : vpnError(VpnErrorCode::connectionFailed,
                                                             "The VPN tunnel could not be started");
                      log("the tunnel for " + current->configuration +
                          " did not start: " + current->endError->text());
                      // The provider never came up, so there is nothing to stop and the exit
                      // request follows directly.
                      current->stopping = true;
                      setStatus(current->configuration, VpnStatus::disconnecting);
                      sendExit();
                      return;
                    }
                    current->started = true;
                    setStatus(current->configuration, VpnStatus::connected);
                  });
}

// Begins an orderly end: "stopTunnel", its reply, "exit", and then the end of the process. Callers
// make sure that there is a session and that it is not stopping yet. The session stays in place
// until the process has gone, which is why a new start has to wait.
void Service::beginStop(StopReason reason) {
  Session* current = session_.get();
  current->stopping = true;
  setStatus(current->configuration, VpnStatus::disconnecting);
  // An extension that has not said hello has no tunnel to stop, and one already told to exit, or
  // whose channel has closed, cannot be asked.
  if (!current->helloSeen || current->exitSent) {
    sendExit();
    return;
  }
  sendToExtension("stopTunnel", {{"reason", static_cast<std::int32_t>(reason)}},
                  [this, current](const json&) {
                    if (session_.get() == current) sendExit();
                  });
  // If the provider answers after 29 seconds, sendExit() replaces this deadline with five more
  // seconds, so the process is killed after 34 seconds at the latest.
  killAfter(*current, kStopTimeLimit);
}

// Only the process id is captured, so the handler does not touch a session that may be gone. The
// kill does no tidying up itself: the pid watch notices the end and runs onExtensionEnded().
void Service::killAfter(Session& session, std::chrono::seconds limit) {
  // Re-arming cancels the wait before: only the latest deadline counts.
  session.timer.expires_after(limit);
  session.timer.async_wait([pid = session.pid](const asio::error_code& error) {
    if (!error) ::kill(pid, SIGKILL);
  });
}

// The message goes out once at most, but each call starts the exit time limit afresh.
void Service::sendExit() {
  Session* current = session_.get();
  if (!current->exitSent) {
    current->exitSent = true;
    current->channel->send({{"type", "exit"}});
  }
  killAfter(*current, kExitTimeLimit);
}

// The one place where a session ends, whether it was stopped, failed or was killed. It reaps the
// process, answers what is still pending, undoes the network settings, records the outcome and
// then starts a waiting tunnel or completes a shutdown.
void Service::onExtensionEnded() {
  // Taken out first, so handlers that compare session_ with their own session see that it is over,
  // and launch() below can put a new one in its place.
  std::unique_ptr<Session> ended = std::move(session_);
  int status = 0;
  ::waitpid(ended->pid, &status, 0);
  ended->timer.cancel();
  // Both flags are needed, since exitSent is also set when the channel closes by itself. An error
  // recorded earlier is kept, because it names the first cause.
  bool expected = ended->exitSent && ended->stopping;
  if (!expected && !ended->endError) {
    ended->endError =
        vpnError(VpnErrorCode::connectionFailed, "The VPN extension ended unexpectedly",
                 "the extension process " + describeWaitStatus(status));
  }
  log("the extension for " + ended->configuration + " " + describeWaitStatus(status));
  unmarkSession();
  ended->channel->close("the extension ended");
  // Whoever still waits for the extension, such as a sleep request or a provider message, gets an
  // error instead of no answer.
  for (auto& [id, handler] : ended->pending) handler({{"error", ipc::encodeError(notRunning())}});
  ended->pending.clear();
  // The old settings go and a staged copy moves in before the next launch below, so the next
  // tunnel starts without the old routes and runs the new version.
  network_->clear(ended->name);
  extensions_.promoteStaged(ended->bundleIdentifier);
  if (state_.find(ended->configuration)) {
    // Stored also when there is no error, so a tunnel that ended in order does not keep the error
    // of an earlier one.
    if (auto error = state_.setLastDisconnectError(ended->configuration, ended->endError)) {
      log("the disconnect error could not be stored: " + error->text());
    }
    setStatus(ended->configuration, VpnStatus::disconnected);
  } else {
    // Removed while its tunnel ran: it has no connection any more. Its owner, no longer on
    // record, still hears of it.
    setStatus(ended->configuration, VpnStatus::invalid, ended->owner);
    // Dropped after the notice, so no status remains for a configuration that no longer exists.
    statuses_.erase(ended->configuration);
  }
  // The waiting configuration may have been removed meanwhile, and then its start is dropped. Its
  // client had its reply long ago, so a failed launch can only be told through the stored error
  // and the status.
  if (ended->next && state_.find(ended->next->configuration)) {
    if (auto error = launch(ended->next->configuration, std::move(ended->next->options))) {
      state_.setLastDisconnectError(ended->next->configuration, *error);
      setStatus(ended->next->configuration, VpnStatus::disconnected);
    }
  }
  // Reached without a session only when nothing was launched above. The callback is cleared before
  // the call, because a moved-from std::function may still hold something.
  if (!session_ && shutdownDone_) {
    auto done = std::move(shutdownDone_);
    shutdownDone_ = nullptr;
    done();
  }
}

// Stops accepting, closes the clients and ends the tunnel. `done` is called at once when no
// session exists, and otherwise by onExtensionEnded() once the process has gone, so the network
// settings are cleared before the caller goes on.
void Service::shutdown(std::function<void()> done) {
  if (acceptor_) {
    asio::error_code ignored;
    acceptor_->close(ignored);
    // Handlers of a pending accept or retry test this pointer, so resetting it keeps them from
    // arming another accept.
    acceptor_.reset();
    std::error_code removed;
    fs::remove(options_.socketPath, removed);
  }
  for (auto& [number, each] : clients_) each.channel->close("the service is ending");
  if (!session_) {
    done();
    return;
  }
  shutdownDone_ = std::move(done);
  // A waiting start is dropped, or onExtensionEnded() would launch it and the shutdown would not
  // complete.
  if (session_->next) session_->next.reset();
  // A session that is already stopping runs on to its end under the deadline it has.
  if (!session_->stopping) beginStop(StopReason::none);
}

}  // namespace platform::service
