// One connection of the platform's wire format over a Unix stream socket, with descriptors passed
// alongside messages. Used by the service for each client and extension, by the client library
// and by the tunnel extension.
//
// Messages arrive on the io_context's thread, in order. send() may be called from any thread; it
// never blocks: what the socket does not take at once is queued and written by the io_context.
// A peer that sends a malformed frame, or stops reading while more than its queue limit waits for
// it, is disconnected; so is one that takes longer than its time limit to send a whole frame, or
// would take more of a shared byte budget than it allows (see ChannelLimits). The close handler
// runs once, on the io_context's thread, after which no message handler runs.
#pragma once

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

// The memory that channels hold for their peers (frames received but not yet whole, and messages
// the peer has not read yet), counted against one cap for all channels that share the budget and
// a smaller one per owner (a user), so that no single user can take all of it. Thread-safe.
class ByteBudget {
 public:
  ByteBudget(std::size_t totalCap, std::size_t ownerCap)
      : totalCap_(totalCap), ownerCap_(ownerCap) {}

  // Takes `bytes` for `owner` (none: counted in the total only); false, with nothing taken, when
  // a cap would be exceeded.
  bool take(std::optional<std::uint32_t> owner, std::size_t bytes);
  void give(std::optional<std::uint32_t> owner, std::size_t bytes);

 private:
  const std::size_t totalCap_;
  const std::size_t ownerCap_;
  mutable vantorq::Mutex mutex_;
  std::size_t used_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint32_t, std::size_t> byOwner_ GUARDED_BY(mutex_);
};

// What one channel may hold for its peer. The defaults suit peers that are trusted to behave (the
// service as seen by a client, the extension's private channel); the service sets tighter ones
// for its clients.
struct ChannelLimits {
  // Bytes queued for the peer to read; beyond it the peer is cut off.
  std::size_t maxQueuedBytes = 64u * 1024 * 1024;
  // How long a frame may take to arrive once its first byte has; zero: no limit.
  std::chrono::steady_clock::duration frameTimeLimit{};
  // Shared by many channels: received and queued bytes are taken from it. None: not counted.
  std::shared_ptr<ByteBudget> budget;
  std::optional<std::uint32_t> owner;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using MessageHandler = std::function<void(Message)>;
  using CloseHandler = std::function<void(const std::string& reason)>;

  static constexpr std::size_t kMaxDescriptorsPerMessage = 4;

  // Takes a connected stream socket (made non-blocking here and close-on-exec).
  static std::shared_ptr<Channel> create(asio::io_context& io, Descriptor socket,
                                         ChannelLimits limits = {});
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

  Channel(asio::io_context& io, Descriptor socket, ChannelLimits limits);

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
  // Brings what the budget holds for received bytes in line with what the decoder holds; false
  // when the budget refuses.
  bool chargeReceived();
  // Starts the time limit for a frame that has begun, or ends it once nothing is pending.
  void watchFrameTime(bool framesCompleted);

  asio::io_context& io_;
  const int fd_;  // owned by stream_
  const ChannelLimits limits_;
  asio::posix::stream_descriptor stream_;

  // Touched on the io_context's thread only.
  FrameDecoder decoder_;
  std::size_t receivedCharged_ = 0;  // taken from the budget for the decoder's memory
  asio::steady_timer frameTimer_;
  std::uint64_t frameGeneration_ = 0;  // a timer that finds it changed has nothing to end
  bool frameTimed_ = false;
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
