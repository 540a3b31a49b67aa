#include "platform/netlink.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::netlink {
namespace {

constexpr std::size_t kReceiveBuffer = 64 * 1024;

std::size_t aligned(std::size_t size) {
  return NLMSG_ALIGN(size);
}

}  // namespace

Request::Request(std::uint16_t type, std::uint16_t flags, const void* header,
                 std::size_t headerSize)
    : bytes_(NLMSG_SPACE(headerSize), 0) {
  auto* message = this->header();
  message->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(headerSize));
  message->nlmsg_type = type;
  message->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  std::memcpy(NLMSG_DATA(message), header, headerSize);
}

Request& Request::put(std::uint16_t type, const void* data, std::size_t size) {
  const std::size_t start = aligned(header()->nlmsg_len);
  const std::size_t length = RTA_LENGTH(size);
  bytes_.resize(start + RTA_ALIGN(length), 0);
  auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + start);
  attribute->rta_type = type;
  attribute->rta_len = static_cast<std::uint16_t>(length);
  if (size) std::memcpy(RTA_DATA(attribute), data, size);
  header()->nlmsg_len = static_cast<std::uint32_t>(start + RTA_ALIGN(length));
  return *this;
}

Request& Request::putString(std::uint16_t type, std::string_view text) {
  std::string terminated(text);
  return put(type, terminated.c_str(), terminated.size() + 1);
}

Attributes nestedAttributes(std::span<const std::uint8_t> payload) {
  Attributes found;
  std::size_t offset = 0;
  while (offset + sizeof(rtattr) <= payload.size()) {
    rtattr attribute;
    std::memcpy(&attribute, payload.data() + offset, sizeof attribute);
    if (attribute.rta_len < sizeof(rtattr) || offset + attribute.rta_len > payload.size()) break;
    found[static_cast<std::uint16_t>(attribute.rta_type & NLA_TYPE_MASK)] =
        payload.subspan(offset + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    offset += RTA_ALIGN(attribute.rta_len);
  }
  return found;
}

Attributes attributesOf(const nlmsghdr* message, std::size_t fixedHeaderSize) {
  const std::size_t start = NLMSG_SPACE(fixedHeaderSize);
  if (message->nlmsg_len < start) return {};
  const auto* base = reinterpret_cast<const std::uint8_t*>(message);
  return nestedAttributes({base + start, message->nlmsg_len - start});
}

std::optional<std::uint32_t> u32Of(const Attributes& attributes, std::uint16_t type) {
  auto found = attributes.find(type);
  if (found == attributes.end() || found->second.size() < sizeof(std::uint32_t)) return {};
  std::uint32_t value;
  std::memcpy(&value, found->second.data(), sizeof value);
  return value;
}

std::optional<std::string> stringOf(const Attributes& attributes, std::uint16_t type) {
  auto found = attributes.find(type);
  if (found == attributes.end()) return {};
  const auto* text = reinterpret_cast<const char*>(found->second.data());
  return std::string(text, ::strnlen(text, found->second.size()));
}

void forEachMessage(std::span<const std::uint8_t> bytes,
                    const std::function<void(const nlmsghdr*)>& each) {
  std::size_t offset = 0;
  while (offset + sizeof(nlmsghdr) <= bytes.size()) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(bytes.data() + offset);
    if (message->nlmsg_len < sizeof(nlmsghdr) || offset + message->nlmsg_len > bytes.size()) {
      return;
    }
    each(message);
    offset += NLMSG_ALIGN(message->nlmsg_len);
  }
}

std::optional<Socket> Socket::open(std::uint32_t groups, std::string& whyNot) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    whyNot = std::string("cannot open a netlink socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    whyNot = std::string("cannot bind a netlink socket: ") + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  // Errors come back with only their header, not a copy of the whole request.
  int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  return Socket(fd);
}

Socket::Socket(Socket&& other) noexcept
    : fd_(other.fd_), sequence_(other.sequence_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    sequence_ = other.sequence_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

int Socket::send(Request& request) {
  auto* header = request.header();
  header->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto bytes = request.bytes();
  for (;;) {
    ssize_t sent = ::sendto(fd_, bytes.data(), header->nlmsg_len, 0,
                            reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int Socket::receive(std::uint32_t sequence, const std::function<void(const nlmsghdr*)>* each) {
  if (buffer_.size() < kReceiveBuffer) buffer_.resize(kReceiveBuffer);
  for (;;) {
    ssize_t length = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (length == 0) return EPIPE;
    int result = -1;  // still waiting
    forEachMessage({buffer_.data(), static_cast<std::size_t>(length)},
                   [&](const nlmsghdr* message) {
                     if (result >= 0 || message->nlmsg_seq != sequence) return;
                     if (message->nlmsg_type == NLMSG_ERROR) {
                       const auto* error = fixedHeader<nlmsgerr>(message);
                       result = error ? -error->error : EPROTO;
                     } else if (message->nlmsg_type == NLMSG_DONE) {
                       result = 0;
                     } else if (each) {
                       (*each)(message);
                     }
                   });
    if (result >= 0) return result;
  }
}

int Socket::call(Request& request) {
  request.header()->nlmsg_flags |= NLM_F_ACK;
  if (int error = send(request)) return error;
  return receive(sequence_, nullptr);
}

int Socket::dump(Request& request, const std::function<void(const nlmsghdr*)>& each) {
  request.header()->nlmsg_flags |= NLM_F_DUMP;
  if (int error = send(request)) return error;
  return receive(sequence_, &each);
}

}  // namespace platform::netlink
