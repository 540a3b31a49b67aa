#include "platform/extension/service_link.h"

#include "platform/extension/extension_errors.h"
#include "platform/ipc/messages.h"
#include "thread_annotations.h"

namespace platform::extension {

struct ServiceLink::Core {
  Core(ipc::Descriptor socket, std::shared_ptr<dispatch::Queue> linkQueue)
      : queue(std::move(linkQueue)),
        channel(ipc::Channel::create(queue->ioContext(), std::move(socket))) {}

  void onMessage(ipc::Message message);      // on the queue
  void onClosed(const std::string& reason);  // on the queue

  // Declared first so that it goes last: the channel's stream belongs to its io_context.
  const std::shared_ptr<dispatch::Queue> queue;
  const std::shared_ptr<ipc::Channel> channel;

  vantorq::Mutex mutex;
  std::uint64_t nextId GUARDED_BY(mutex) = 1;
  std::map<std::uint64_t, ReplyHandler> waiting GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;

  // On the queue only, once start() has set them.
  IncomingHandler onIncoming;
  CloseHandler onClose;
};

namespace {

std::shared_ptr<dispatch::Queue> givenOrOwn(std::shared_ptr<dispatch::Queue> queue) {
  return queue ? std::move(queue) : dispatch::Queue::create("com.vantorq.platform.service-link");
}

}  // namespace

ServiceLink::ServiceLink(ipc::Descriptor socket, std::shared_ptr<dispatch::Queue> queue)
    : core_(std::make_shared<Core>(std::move(socket), givenOrOwn(std::move(queue)))) {}

ServiceLink::~ServiceLink() {
  // The channel's handlers hold the core, and with it the queue, until the close has run on the
  // queue: waiting requests still get their error replies, and the descriptor is closed there.
  core_->channel->close("extension ending");
}

void ServiceLink::start(IncomingHandler onIncoming, CloseHandler onClose) {
  std::shared_ptr<Core> core = core_;
  core->queue->async([core, onIncoming = std::move(onIncoming), onClose = std::move(onClose)] {
    core->onIncoming = onIncoming;
    core->onClose = onClose;
  });
  core->channel->start([core](ipc::Message message) { core->onMessage(std::move(message)); },
                       [core](const std::string& reason) { core->onClosed(reason); });
}

nlohmann::json ServiceLink::channelClosedReply(std::uint64_t id) {
  return ipc::errorReply(id, extensionError(ExtensionErrorCode::serviceUnavailable,
                                            "The platform service is not reachable."));
}

void ServiceLink::request(nlohmann::json body, ReplyHandler onReply) {
  std::uint64_t id;
  bool registered = false;
  {
    vantorq::MutexLock lock(core_->mutex);
    id = core_->nextId++;
    if (!core_->closed) registered = core_->waiting.emplace(id, onReply).second;
  }
  body["id"] = id;
  if (registered && core_->channel->send(body)) return;
  // Closed before or while sending: answered here unless the close has answered it already.
  bool answerHere = !registered;
  if (registered) {
    vantorq::MutexLock lock(core_->mutex);
    answerHere = core_->waiting.erase(id) > 0;
  }
  if (answerHere) onReply(ipc::Message{channelClosedReply(id), {}});
}

bool ServiceLink::send(const nlohmann::json& body) {
  return core_->channel->send(body);
}

void ServiceLink::close(const std::string& reason) {
  core_->channel->close(reason);
}

bool ServiceLink::isOpen() const {
  return core_->channel->isOpen();
}

void ServiceLink::Core::onMessage(ipc::Message message) {
  auto type = ipc::textMember(message.body, "type");
  if (type && *type == "reply") {
    auto id = ipc::idMember(message.body);
    if (!id) return;
    ReplyHandler handler;
    {
      vantorq::MutexLock lock(mutex);
      auto found = waiting.find(*id);
      if (found == waiting.end()) return;  // not ours, or answered already: dropped
      handler = std::move(found->second);
      waiting.erase(found);
    }
    handler(std::move(message));
    return;
  }
  if (onIncoming) onIncoming(std::move(message));
}

void ServiceLink::Core::onClosed(const std::string& reason) {
  std::map<std::uint64_t, ReplyHandler> unanswered;
  {
    vantorq::MutexLock lock(mutex);
    closed = true;
    unanswered.swap(waiting);
  }
  for (auto& [id, handler] : unanswered) handler(ipc::Message{channelClosedReply(id), {}});
  auto closeHandler = std::move(onClose);
  onClose = nullptr;
  onIncoming = nullptr;
  if (closeHandler) closeHandler(reason);
}

}  // namespace platform::extension
