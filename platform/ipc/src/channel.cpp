#include "platform/ipc/channel.h"

#include "platform/ipc/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

namespace platform::ipc {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool ByteBudget::take(std::optional<std::uint32_t> owner, std::size_t bytes) {
  vantorq::MutexLock lock(mutex_);
  if (bytes > totalCap_ - used_) return false;
  if (owner) {
    std::size_t& ownerUsed = byOwner_[*owner];
    if (bytes > ownerCap_ - ownerUsed) {
      if (ownerUsed == 0) byOwner_.erase(*owner);
      return false;
    }
    ownerUsed += bytes;
  }
  used_ += bytes;
  return true;
}

void ByteBudget::give(std::optional<std::uint32_t> owner, std::size_t bytes) {
  vantorq::MutexLock lock(mutex_);
  used_ -= bytes;
  if (owner && bytes > 0) {
    auto found = byOwner_.find(*owner);
    if (found == byOwner_.end()) return;
    found->second -= bytes;
    if (found->second == 0) byOwner_.erase(found);
  }
}

std::shared_ptr<Channel> Channel::create(asio::io_context& io, Descriptor socket,
                                         ChannelLimits limits) {
  return std::make_shared<Channel>(io, std::move(socket), std::move(limits));
}

Channel::Channel(asio::io_context& io, Descriptor socket, ChannelLimits limits)
    : io_(io),
      fd_(socket.get()),
      limits_(std::move(limits)),
      stream_(io, socket.release()),
      frameTimer_(io) {
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  stream_.non_blocking(true);
}

Channel::~Channel() {
  asio::error_code ignored;
  stream_.close(ignored);
  if (limits_.budget) {
    // Whatever is still counted goes back with the channel.
    limits_.budget->give(limits_.owner, receivedCharged_);
    vantorq::MutexLock lock(writeMutex_);
    limits_.budget->give(limits_.owner, queuedBytes_);
  }
}

bool Channel::chargeReceived() {
  if (!limits_.budget) return true;
  const std::size_t held = decoder_.held();
  if (held > receivedCharged_) {
    if (!limits_.budget->take(limits_.owner, held - receivedCharged_)) return false;
  } else {
    limits_.budget->give(limits_.owner, receivedCharged_ - held);
  }
  receivedCharged_ = held;
  return true;
}

void Channel::watchFrameTime(bool framesCompleted) {
  if (limits_.frameTimeLimit == std::chrono::steady_clock::duration::zero()) return;
  if (decoder_.buffered() == 0) {
    if (frameTimed_) {
      frameTimed_ = false;
      ++frameGeneration_;
      frameTimer_.cancel();
    }
    return;
  }
  // The same frame is still on its way: its limit runs from its first byte.
  if (frameTimed_ && !framesCompleted) return;
  frameTimed_ = true;
  const std::uint64_t generation = ++frameGeneration_;
  frameTimer_.expires_after(limits_.frameTimeLimit);
  frameTimer_.async_wait([weak = weak_from_this(), generation](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->frameGeneration_ != generation) return;
    // Bytes that wait unread mean this side fell behind (busy with other work), not the peer:
    // they are read first, and the frame judged then.
    int waiting = 0;
    if (::ioctl(self->fd_, FIONREAD, &waiting) == 0 && waiting > 0) {
      self->frameTimed_ = false;
      self->watchFrameTime(false);
      return;
    }
    self->closeOnThread("a message did not arrive in time");
  });
}

void Channel::start(MessageHandler onMessage, CloseHandler onClose) {
  asio::post(io_, [self = shared_from_this(), onMessage = std::move(onMessage),
                   onClose = std::move(onClose)]() mutable {
    self->onMessage_ = std::move(onMessage);
    self->onClose_ = std::move(onClose);
    if (!self->isOpen()) {
      self->closeOnThread("closed");
      return;
    }
    self->armRead();
  });
}

bool Channel::isOpen() const {
  vantorq::MutexLock lock(writeMutex_);
  return open_;
}

bool Channel::peerHasGone() const {
  pollfd watch{fd_, POLLRDHUP, 0};
  return ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void Channel::armRead() {
  stream_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const asio::error_code& error) {
                       if (error) {
                         if (error != asio::error::operation_aborted) {
                           self->closeOnThread(error.message());
                         }
                         return;
                       }
                       self->onReadable();
                     });
}

void Channel::onReadable() {
  if (closeDelivered_) return;
  char buffer[64 * 1024];
  // Read what is there now, a bounded amount per turn so that one busy peer cannot starve others.
  for (int turn = 0; turn < 16; ++turn) {
    bool truncated = false;
    ssize_t received =
        receiveWithDescriptors(fd_, buffer, receivedDescriptors_, MSG_DONTWAIT, truncated);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      closeOnThread(std::strerror(errno));
      return;
    }
    if (truncated) {
      closeOnThread("too many descriptors in one message");
      return;
    }
    if (received == 0) {
      closeOnThread(decoder_.buffered() > 0 ? "connection ended inside a message"
                                            : "connection closed by peer");
      return;
    }
    decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(received)));
    bool framesCompleted = false;
    while (auto item = decoder_.next()) {
      framesCompleted = true;
      if (auto* failure = std::get_if<FrameDecoder::Failure>(&*item)) {
        closeOnThread(failure->reason);
        return;
      }
      Message message{std::move(std::get<nlohmann::json>(*item)), {}};
      std::size_t wanted = 0;
      if (auto count = message.body.find("descriptors"); count != message.body.end()) {
        if (!count->is_number_unsigned() ||
            count->get<std::uint64_t>() > kMaxDescriptorsPerMessage ||
            count->get<std::uint64_t>() > receivedDescriptors_.size()) {
          closeOnThread("message names descriptors that did not arrive");
          return;
        }
        wanted = count->get<std::size_t>();
      }
      for (std::size_t i = 0; i < wanted; ++i) {
        message.descriptors.push_back(std::move(receivedDescriptors_.front()));
        receivedDescriptors_.pop_front();
      }
      if (onMessage_) onMessage_(std::move(message));
      if (closeDelivered_) return;
    }
    if (receivedDescriptors_.size() > kMaxDescriptorsPerMessage) {
      closeOnThread("descriptors sent without a message");
      return;
    }
    // Counted once the turn's messages are taken: what remains held, with the room reserved
    // for a frame still arriving.
    if (!chargeReceived()) {
      closeOnThread("too much data held for clients");
      return;
    }
    watchFrameTime(framesCompleted);
  }
  armRead();
}

bool Channel::send(const nlohmann::json& body, const std::vector<int>& descriptors) {
  Outgoing outgoing;
  try {
    outgoing.bytes = encodeFrame(body);
  } catch (const std::length_error&) {
    return false;
  }
  if (descriptors.size() > kMaxDescriptorsPerMessage) return false;
  for (int fd : descriptors) {
    outgoing.descriptors.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!outgoing.descriptors.back()) return false;
  }
  vantorq::MutexLock lock(writeMutex_);
  if (!open_) return false;
  if (queuedBytes_ + outgoing.bytes.size() > limits_.maxQueuedBytes ||
      (limits_.budget && !limits_.budget->take(limits_.owner, outgoing.bytes.size()))) {
    open_ = false;
    asio::post(io_, [self = shared_from_this()] { self->closeOnThread("peer stopped reading"); });
    return false;
  }
  queuedBytes_ += outgoing.bytes.size();
  outgoing_.push_back(std::move(outgoing));
  // Written from the caller's thread when the socket takes it, which spares a thread switch per
  // message; the io_context finishes what it does not take.
  if (!writeArmed_) flushLocked();
  return true;
}

void Channel::flushLocked() {
  while (!outgoing_.empty()) {
    Outgoing& front = outgoing_.front();
    std::vector<int> descriptors;
    if (front.offset == 0) {
      for (const auto& descriptor : front.descriptors) descriptors.push_back(descriptor.get());
    }
    ssize_t sent = sendWithDescriptors(fd_, std::string_view(front.bytes).substr(front.offset),
                                       descriptors, MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        armWriteLocked();
        return;
      }
      open_ = false;
      asio::post(io_, [self = shared_from_this(), reason = std::string(std::strerror(errno))] {
        self->closeOnThread(reason);
      });
      return;
    }
    front.descriptors.clear();
    front.offset += static_cast<std::size_t>(sent);
    if (front.offset == front.bytes.size()) {
      queuedBytes_ -= front.bytes.size();
      if (limits_.budget) limits_.budget->give(limits_.owner, front.bytes.size());
      outgoing_.pop_front();
    }
  }
}

void Channel::armWriteLocked() {
  writeArmed_ = true;
  stream_.async_wait(asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this()](const asio::error_code& error) {
                       vantorq::MutexLock lock(self->writeMutex_);
                       self->writeArmed_ = false;
                       if (error || !self->open_) return;
                       self->flushLocked();
                     });
}

void Channel::finishSending() {
  ::shutdown(fd_, SHUT_WR);
}

void Channel::close(const std::string& reason) {
  {
    vantorq::MutexLock lock(writeMutex_);
    open_ = false;
  }
  asio::post(io_, [self = shared_from_this(), reason] { self->closeOnThread(reason); });
}

void Channel::closeOnThread(const std::string& reason) {
  if (closeDelivered_) return;
  closeDelivered_ = true;
  {
    vantorq::MutexLock lock(writeMutex_);
    open_ = false;
    outgoing_.clear();
    if (limits_.budget) limits_.budget->give(limits_.owner, queuedBytes_);
    queuedBytes_ = 0;
  }
  asio::error_code ignored;
  stream_.cancel(ignored);
  ::shutdown(fd_, SHUT_RDWR);
  receivedDescriptors_.clear();
  ++frameGeneration_;
  frameTimer_.cancel();
  decoder_ = FrameDecoder();
  if (limits_.budget) limits_.budget->give(limits_.owner, receivedCharged_);
  receivedCharged_ = 0;
  onMessage_ = nullptr;
  auto onClose = std::move(onClose_);
  onClose_ = nullptr;
  if (onClose) onClose(reason);
}

}  // namespace platform::ipc
