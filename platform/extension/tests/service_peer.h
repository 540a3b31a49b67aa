// The platform service's end of an extension's channel, as tests play it: blocking sends and
// receives of whole messages, with descriptors, and raw bytes for hostile input.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket.h"

namespace extension_test {

using namespace std::chrono_literals;
using json = nlohmann::json;

class ServicePeer {
 public:
  explicit ServicePeer(platform::ipc::Descriptor socket) : socket_(std::move(socket)) {}

  int fd() const { return socket_.get(); }
  void close() { socket_.reset(); }

  // Sends one message; `descriptors` go with its first byte.
  bool send(json body, const std::vector<int>& descriptors = {}) {
    if (!descriptors.empty()) body["descriptors"] = descriptors.size();
    return sendRaw(platform::ipc::encodeFrame(body), descriptors);
  }

  bool sendRaw(std::string_view bytes, const std::vector<int>& descriptors = {}) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t sent = platform::ipc::sendWithDescriptors(
          socket_.get(), bytes.substr(offset),
          offset == 0 ? std::span<const int>(descriptors) : std::span<const int>(), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      offset += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // The next message, waiting at most `timeout`; nothing once the channel has ended (or the time
  // ran out: `ended()` tells which).
  std::optional<platform::ipc::Message> receive(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto item = decoder_.next()) {
        if (!std::holds_alternative<json>(*item)) return std::nullopt;
        platform::ipc::Message message{std::move(std::get<json>(*item)), {}};
        const std::size_t count = message.body.value("descriptors", std::size_t{0});
        for (std::size_t i = 0; i < count && !descriptors_.empty(); ++i) {
          message.descriptors.push_back(std::move(descriptors_.front()));
          descriptors_.pop_front();
        }
        return message;
      }
      if (ended_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{socket_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      readSome();
    }
  }

  // The next message of `type` (a reply when the type is "reply" and `id` is given), keeping the
  // others for later; nothing when it does not come.
  std::optional<platform::ipc::Message> receiveType(const std::string& type,
                                                    std::optional<std::uint64_t> id = std::nullopt,
                                                    std::chrono::milliseconds timeout = 30s) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (matches(it->body, type, id)) {
        auto message = std::move(*it);
        backlog_.erase(it);
        return message;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto message = receive(std::max(left, 0ms));
      if (!message) return std::nullopt;
      if (matches(message->body, type, id)) return message;
      backlog_.push_back(std::move(*message));
    }
  }

  std::optional<platform::ipc::Message> replyTo(std::uint64_t id,
                                                std::chrono::milliseconds timeout = 30s) {
    return receiveType("reply", id, timeout);
  }

  // Reads until the other end closes; false when it is still open after `timeout`.
  bool waitForEnd(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{socket_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      readSome();
    }
    return true;
  }

  bool ended() const { return ended_; }

 private:
  static bool matches(const json& body, const std::string& type, std::optional<std::uint64_t> id) {
    if (body.value("type", std::string()) != type) return false;
    return !id || (body.contains("id") && body["id"] == *id);
  }

  void readSome() {
    char buffer[64 * 1024];
    bool truncated = false;
    const ssize_t received =
        platform::ipc::receiveWithDescriptors(socket_.get(), buffer, descriptors_, 0, truncated);
    if (received <= 0) {
      if (received < 0 && errno == EINTR) return;
      ended_ = true;
      return;
    }
    decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(received)));
  }

  platform::ipc::Descriptor socket_;
  platform::ipc::FrameDecoder decoder_;
  std::deque<platform::ipc::Descriptor> descriptors_;
  std::deque<platform::ipc::Message> backlog_;
  bool ended_ = false;
};

// A connected pair of Unix stream sockets: the extension's end and the service's.
struct ChannelPair {
  platform::ipc::Descriptor extension;
  platform::ipc::Descriptor service;

  static ChannelPair make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {platform::ipc::Descriptor(fds[0]), platform::ipc::Descriptor(fds[1])};
  }
};

// A packet pair standing in for a TUN device: one packet per read and write, and the end of file
// once the other side has closed its end.
struct PacketPair {
  platform::ipc::Descriptor tunnel;  // handed to the extension
  platform::ipc::Descriptor system;  // the test's side

  static PacketPair make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {};
    return {platform::ipc::Descriptor(fds[0]), platform::ipc::Descriptor(fds[1])};
  }
};

}  // namespace extension_test
