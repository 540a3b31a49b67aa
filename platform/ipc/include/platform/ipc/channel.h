// One connection of the platform's wire format over a Unix stream socket, with descriptors passed
// alongside messages. Used by the service for each client and extension, by the client library
// and by the tunnel extension.
//
// Messages arrive on the io_context's thread, in order. send() may be called from any thread; it
// never blocks: what the socket does not take at once is queued and written by the io_context.
// A peer that sends a malformed frame, or stops reading while more than kMaxQueuedBytes wait for
// it, is disconnected. The close handler runs once, on the io_context's thread, after which no
// message handler runs.
#pragma once

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/frame.h"
#include "thread_annotations.h"

namespace platform::ipc {

// An owned descriptor: closed when it goes away.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Message {
  nlohmann::json body;
  std::vector<Descriptor> descriptors;  // as many as the body's "descriptors" member says
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using MessageHandler = std::function<void(Message)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  static constexpr std::size_t kMaxQueuedBytes = 64u * 1024 * 1024;
  static constexpr std::size_t kMaxDescriptorsPerMessage = 4;

  // Takes a connected stream socket (made non-blocking here and close-on-exec).
  static std::shared_ptr<Channel> create(asio::io_context& io, Descriptor socket);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts reading. Handlers run on the io_context's thread.
  void start(MessageHandler onMessage, CloseHandler onClose);

  // Queues one message; `descriptors` are duplicated, so the caller keeps its own. Messages sent
  // after the channel closed are dropped. Returns false when the channel is closed.
  bool send(const nlohmann::json& body, const std::vector<int>& descriptors = {});

  // Sends nothing more after what is queued (which must have been written already): the peer
  // reads to the end of it, and may still send until it closes its side.
  void finishSending();

  // Closes the connection; the close handler runs with `reason`.
  void close(const std::string& reason = "closed");

  bool isOpen() const;
  // True when the peer has already gone, even if this side has not read the end yet: lets a
  // client reconnect at once after the service restarted instead of failing one request.
  bool peerHasGone() const;
  // The peer's credentials as the kernel recorded them when the connection was made.
  std::optional<ucred> peerCredentials() const;
  // The peer's supplementary groups at connection time.
  std::vector<gid_t> peerGroups() const;

  Channel(asio::io_context& io, Descriptor socket);

 private:
  struct Outgoing {
    std::string bytes;
    std::size_t offset = 0;
    std::vector<Descriptor> descriptors;  // sent with the first byte
  };

  void armRead();
  void onReadable();
  void flushLocked() REQUIRES(writeMutex_);
  void armWriteLocked() REQUIRES(writeMutex_);
  void closeOnThread(const std::string& reason);

  asio::io_context& io_;
  const int fd_;  // owned by stream_
  asio::posix::stream_descriptor stream_;

  // Touched on the io_context's thread only.
  FrameDecoder decoder_;
  std::deque<Descriptor> receivedDescriptors_;
  MessageHandler onMessage_;
  CloseHandler onClose_;
  bool closeDelivered_ = false;

  mutable vantorq::Mutex writeMutex_;
  std::deque<Outgoing> outgoing_ GUARDED_BY(writeMutex_);
  std::size_t queuedBytes_ GUARDED_BY(writeMutex_) = 0;
  bool writeArmed_ GUARDED_BY(writeMutex_) = false;
  bool open_ GUARDED_BY(writeMutex_) = true;
};

}  // namespace platform::ipc
