#include "platform/ipc/channel.h"

#include "platform/ipc/socket.h"

#include <fcntl.h>
#include <poll.h>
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

std::shared_ptr<Channel> Channel::create(asio::io_context& io, Descriptor socket) {
  return std::make_shared<Channel>(io, std::move(socket));
}

Channel::Channel(asio::io_context& io, Descriptor socket)
    : io_(io), fd_(socket.get()), stream_(io, socket.release()) {
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  stream_.non_blocking(true);
}

Channel::~Channel() {
  asio::error_code ignored;
  stream_.close(ignored);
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

std::optional<ucred> Channel::peerCredentials() const {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials;
}

std::vector<gid_t> Channel::peerGroups() const {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return {};
    groups.resize(size / sizeof(gid_t) + 1);
  }
  return {};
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
    while (auto item = decoder_.next()) {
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
  queuedBytes_ += outgoing.bytes.size();
  outgoing_.push_back(std::move(outgoing));
  if (queuedBytes_ > kMaxQueuedBytes) {
    open_ = false;
    asio::post(io_, [self = shared_from_this()] { self->closeOnThread("peer stopped reading"); });
    return false;
  }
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
    queuedBytes_ = 0;
  }
  asio::error_code ignored;
  stream_.cancel(ignored);
  ::shutdown(fd_, SHUT_RDWR);
  receivedDescriptors_.clear();
  onMessage_ = nullptr;
  auto onClose = std::move(onClose_);
  onClose_ = nullptr;
  if (onClose) onClose(reason);
}

}  // namespace platform::ipc
