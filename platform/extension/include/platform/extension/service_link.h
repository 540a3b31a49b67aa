// The extension's connection to the platform service: the private channel, read on a serial queue,
// with the extension's requests matched to their replies.
//
// Handlers run on the link's queue, which also reads the channel: whatever is slow there holds up
// the channel. Every member function may be called from any thread. Destroying the link closes
// the channel; the close then runs on the queue (which the link holds until it has).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/dispatch.h"
#include "platform/ipc/channel.h"

namespace platform::extension {

class ServiceLink {
 public:
  // The service's answer to one request: its body (a "reply", or one carrying "error") and the
  // descriptors that came with it.
  using ReplyHandler = std::function<void(ipc::Message reply)>;
  // Requests and notices from the service (anything but replies).
  using IncomingHandler = std::function<void(ipc::Message message)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  // Reads the channel on `queue`, or on a queue of its own when none is given. A caller whose
  // handlers would only hand each message to its queue names that queue: messages then reach it
  // without a thread switch.
  explicit ServiceLink(ipc::Descriptor socket, std::shared_ptr<dispatch::Queue> queue = nullptr);
  // Closes the channel.
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // Starts reading. `onClose` runs once, when the channel closes for whatever reason, after every
  // request still waiting has been answered with an error.
  void start(IncomingHandler onIncoming, CloseHandler onClose);

  // Sends a request (its "id" is chosen here) and calls `onReply` once: with the service's reply,
  // or with an error reply made here when the channel closes first.
  void request(nlohmann::json body, ReplyHandler onReply);
  // Sends a notice or a reply. False when the channel is closed.
  bool send(const nlohmann::json& body);

  void close(const std::string& reason);
  bool isOpen() const;

  // The reply a request gets when the channel closes before the service answered it.
  static nlohmann::json channelClosedReply(std::uint64_t id);

 private:
  struct Core;  // the queue, the channel and the waiting requests; shared with the handlers

  const std::shared_ptr<Core> core_;
};

}  // namespace platform::extension
