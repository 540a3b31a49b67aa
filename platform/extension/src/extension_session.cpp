#include "platform/extension/extension_session.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>

#include "platform/extension/extension_errors.h"
#include "platform/ipc/messages.h"
#include "platform/log.h"

namespace platform::extension {
namespace {

using json = nlohmann::json;

const Logger& sessionLog() {
  static const Logger logger("com.vantorq.platform", "extension");
  return logger;
}

Error malformed(std::string description, std::optional<std::string> reason = std::nullopt) {
  return extensionError(ExtensionErrorCode::malformedRequest, std::move(description),
                        std::move(reason));
}

// A startTunnel request's "protocol": a tunnel-provider protocol, or why not.
ipc::Decoded<std::shared_ptr<const VpnProtocol>> decodeProtocol(const json& value) {
  using Result = ipc::Decoded<std::shared_ptr<const VpnProtocol>>;
  if (value.is_null()) return {std::shared_ptr<const VpnProtocol>(), {}};
  if (!value.is_object()) return Result::fail("protocol is not an object");
  auto protocol = std::make_shared<TunnelProviderProtocol>();
  auto text = [&value](const char* key, std::string& out) {
    auto member = value.find(key);
    if (member == value.end() || member->is_null()) return true;
    if (!member->is_string()) return false;
    out = member->get<std::string>();
    return true;
  };
  if (!text("serverAddress", protocol->serverAddress) ||
      !text("providerBundleIdentifier", protocol->providerBundleIdentifier)) {
    return Result::fail("protocol's server address or bundle identifier is not a text");
  }
  if (auto configuration = value.find("providerConfiguration"); configuration != value.end()) {
    auto dictionary = ipc::decodeDictionary(*configuration);
    if (!dictionary) return Result::fail(dictionary.reason);
    protocol->providerConfiguration = std::move(*dictionary.value);
  }
  if (auto requirement = value.find("designatedRequirement");
      requirement != value.end() && !requirement->is_null() && !requirement->is_string()) {
    return Result::fail("designatedRequirement is not a text");
  }
  return {std::shared_ptr<const VpnProtocol>(std::move(protocol)), {}};
}

}  // namespace

// One request's answer, sent once. A completion let go of without being called answers with an
// error, so the service never waits for a reply that cannot come.
class ExtensionSession::Reply {
 public:
  Reply(std::shared_ptr<ServiceLink> link, std::uint64_t id) : link_(std::move(link)), id_(id) {}
  ~Reply() {
    send(ipc::errorReply(id_, extensionError(ExtensionErrorCode::requestDropped,
                                             "The tunnel provider did not complete the request.")));
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void send(const json& body) {
    if (!sent_.exchange(true)) link_->send(body);
  }
  void succeed(json body = json::object()) {
    json answer = ipc::reply(id_);
    answer.update(body);
    send(answer);
  }
  void fail(const Error& error) { send(ipc::errorReply(id_, error)); }

 private:
  const std::shared_ptr<ServiceLink> link_;
  const std::uint64_t id_;
  std::atomic<bool> sent_{false};
};

std::shared_ptr<ExtensionSession> ExtensionSession::create(ipc::Descriptor channel,
                                                           ProviderFactory factory,
                                                           ExitProcess exitProcess,
                                                           PathMonitorFactory pathMonitors) {
  return std::make_shared<ExtensionSession>(std::move(channel), std::move(factory),
                                            std::move(exitProcess), std::move(pathMonitors));
}

ExtensionSession::ExtensionSession(ipc::Descriptor channel, ProviderFactory factory,
                                   ExitProcess exitProcess, PathMonitorFactory pathMonitors)
    : factory_(std::move(factory)),
      exitProcess_(std::move(exitProcess)),
      queue_(dispatch::Queue::create("com.vantorq.platform.provider",
                                     dispatch::QualityOfService::userInitiated)),
      link_(std::make_shared<ServiceLink>(std::move(channel), queue_)),
      host_(std::make_shared<ChannelTunnelHost>(link_, std::move(pathMonitors))) {}

ExtensionSession::~ExtensionSession() {
  // The link first: no request reaches a provider that is going away.
  link_->close("extension ending");
}

void ExtensionSession::later(const Weak& weak, const std::shared_ptr<dispatch::Queue>& queue,
                             std::function<void(ExtensionSession&)> task) {
  queue->async([weak, task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

void ExtensionSession::start() {
  // The link reads on queue_ itself, so each message is queued without a thread switch; queued
  // rather than handled at once, it still comes after whatever a completion queued before it.
  link_->start(
      [weak = weak_from_this(), queue = queue_](ipc::Message message) {
        // Handed over whole: a message's descriptors travel with it and close with it.
        later(weak, queue,
              [message = std::make_shared<ipc::Message>(std::move(message))](
                  ExtensionSession& self) { self.handle(*message); });
      },
      [weak = weak_from_this(), queue = queue_](const std::string& reason) {
        later(weak, queue, [reason](ExtensionSession& self) {
          self.end("the channel closed (" + reason + ")");
        });
      });
  link_->send(
      {{"type", "hello"}, {"version", 1}, {"bundleIdentifier", kExtensionBundleIdentifier}});
}

void ExtensionSession::handle(const ipc::Message& message) {
  const json& body = message.body;
  const auto type = ipc::textMember(body, "type");
  const auto id = ipc::idMember(body);
  auto refuse = [&](const Error& error) {
    if (id) link_->send(ipc::errorReply(*id, error));
    sessionLog().error("refused a message from the service: %{public}s",
                       error.localizedDescription);
  };
  if (ending_) {
    refuse(extensionError(ExtensionErrorCode::providerUnavailable, "The extension is ending."));
    return;
  }
  if (!type) {
    refuse(malformed("The message has no type."));
    return;
  }
  if (*type == "wake") return wake();
  if (*type == "exit") return end("the service asked it to exit");

  using Handler = void (ExtensionSession::*)(const json&, std::shared_ptr<Reply>);
  static const std::pair<const char*, Handler> kRequests[] = {
      {"startTunnel", &ExtensionSession::startTunnel},
      {"stopTunnel", &ExtensionSession::stopTunnel},
      {"appMessage", &ExtensionSession::appMessage},
      {"sleep", &ExtensionSession::sleep},
  };
  Handler handler = nullptr;
  for (const auto& [name, function] : kRequests) {
    if (*type == name) handler = function;
  }
  if (!handler) {
    // The reason quotes a bounded prefix: the type is the peer's text.
    refuse(extensionError(ExtensionErrorCode::unknownRequest,
                          "The extension does not serve this request.", type->substr(0, 64)));
    return;
  }
  if (!id) {
    sessionLog().error("ignored a %{public}s request without an id", *type);
    return;
  }
  auto reply = std::make_shared<Reply>(link_, *id);
  try {
    (this->*handler)(body, reply);
  } catch (const std::exception& exception) {
    // The provider (or its factory) threw; the reply, unless already sent, says so.
    sessionLog().error("%{public}s failed: %{public}s", *type, std::string(exception.what()));
    reply->fail(extensionError(ExtensionErrorCode::providerUnavailable,
                               "The tunnel provider failed.", std::string(exception.what())));
  }
}

void ExtensionSession::startTunnel(const json& request, std::shared_ptr<Reply> reply) {
  if (tunnelActive_) {
    reply->fail(extensionError(ExtensionErrorCode::tunnelAlreadyRunning,
                               "A tunnel is already running in this extension."));
    return;
  }
  std::optional<ProviderDictionary> options;
  if (auto member = request.find("options"); member != request.end()) {
    auto decoded = ipc::decodeDictionary(*member);
    if (!decoded) return reply->fail(malformed("The start options are malformed.", decoded.reason));
    options = std::move(*decoded.value);
  }
  std::shared_ptr<const VpnProtocol> protocol;
  if (auto member = request.find("protocol"); member != request.end()) {
    auto decoded = decodeProtocol(*member);
    if (!decoded) return reply->fail(malformed("The protocol is malformed.", decoded.reason));
    protocol = std::move(*decoded.value);
  }
  if (!provider_) {
    provider_ = factory_ ? factory_(host_) : nullptr;
    if (!provider_) {
      return reply->fail(extensionError(ExtensionErrorCode::providerUnavailable,
                                        "The extension has no tunnel provider."));
    }
  }
  host_->setProtocolConfiguration(std::move(protocol));
  tunnelActive_ = true;
  const std::uint64_t generation = ++generation_;
  sessionLog().info("startTunnel");
  auto completion = [weak = weak_from_this(), queue = queue_, generation,
                     reply](std::optional<Error> error) {
    // The session learns of a failed start before the service does, so a new start the service
    // sends on the failure is never refused as a second one.
    if (error) {
      later(weak, queue, [generation](ExtensionSession& self) { self.finishSession(generation); });
    }
    if (error) {
      reply->fail(*error);
    } else {
      reply->succeed();
    }
  };
  try {
    provider_->startTunnel(std::move(options), std::move(completion));
  } catch (...) {
    finishSession(generation);
    throw;
  }
}

void ExtensionSession::stopTunnel(const json& request, std::shared_ptr<Reply> reply) {
  const auto reason = ipc::integerMember(request, "reason");
  if (!reason || *reason < std::numeric_limits<std::int32_t>::min() ||
      *reason > std::numeric_limits<std::int32_t>::max()) {
    return reply->fail(malformed("The stop reason is not a 32-bit integer."));
  }
  if (!tunnelActive_) return reply->succeed();
  sessionLog().info("stopTunnel reason=%ld", *reason);
  provider_->stopTunnel(static_cast<StopReason>(*reason),
                        [weak = weak_from_this(), queue = queue_, generation = generation_, reply] {
                          // The tunnel's descriptor goes before the service hears that the stop is
                          // done.
                          later(weak, queue, [generation, reply](ExtensionSession& self) {
                            self.finishSession(generation);
                            reply->succeed();
                          });
                        });
}

void ExtensionSession::appMessage(const json& request, std::shared_ptr<Reply> reply) {
  std::optional<std::vector<std::uint8_t>> bytes;
  if (auto member = request.find("message"); member != request.end()) {
    bytes = ipc::decodeBytes(*member);
  }
  if (!bytes) return reply->fail(malformed("The message is not base64 text."));
  const auto wantsReply = request.find("wantsReply");
  if (wantsReply == request.end() || !wantsReply->is_boolean()) {
    return reply->fail(malformed("wantsReply is not a boolean."));
  }
  if (!tunnelActive_) {
    return reply->fail(
        extensionError(ExtensionErrorCode::noTunnelRunning, "No tunnel is running."));
  }
  if (!wantsReply->get<bool>()) {
    reply->succeed({{"message", nullptr}});
    provider_->handleAppMessage(std::move(*bytes), nullptr);
    return;
  }
  provider_->handleAppMessage(
      std::move(*bytes), [reply](std::optional<std::vector<std::uint8_t>> answer) {
        reply->succeed({{"message", answer ? json(ipc::encodeBytes(*answer)) : json(nullptr)}});
      });
}

void ExtensionSession::sleep(const json&, std::shared_ptr<Reply> reply) {
  if (!tunnelActive_) return reply->succeed();
  provider_->sleep([reply] { reply->succeed(); });
}

void ExtensionSession::wake() {
  if (tunnelActive_) provider_->wake();
}

void ExtensionSession::finishSession(std::uint64_t generation) {
  if (generation != generation_) return;  // a later start owns the tunnel now
  tunnelActive_ = false;
  host_->releaseTunnel();
}

void ExtensionSession::end(const std::string& why) {
  if (ending_) return;
  ending_ = true;
  sessionLog().notice("extension ending: %{public}s", why);
  if (!tunnelActive_) return exitNow();
  // A tunnel still runs: it stops first, so the engine and its descriptors go in order. A stop
  // that never completes does not keep the process.
  Weak weak = weak_from_this();
  queue_->asyncAfter(kStopBeforeExitSeconds, [weak] {
    if (auto self = weak.lock()) self->exitNow();
  });
  provider_->stopTunnel(StopReason::none, [weak, queue = queue_] {
    later(weak, queue, [](ExtensionSession& self) { self.exitNow(); });
  });
}

void ExtensionSession::exitNow() {
  if (exited_) return;
  exited_ = true;
  host_->releaseTunnel();
  link_->close("extension ending");
  if (exitProcess_) exitProcess_(0);
}

}  // namespace platform::extension
