#include "platform/ipc/socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::ipc {

std::string serviceSocketPath() {
  const char* path = std::getenv("VANTORQ_PLATFORM_SOCKET");
  return path && *path ? path : kDefaultServiceSocketPath;
}

Descriptor connectUnixSocket(const std::string& path, std::string& whyNot) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    whyNot = "the socket path is too long: " + path;
    return Descriptor();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket ||
      ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    whyNot = "cannot connect to " + path + ": " + std::strerror(errno);
    return Descriptor();
  }
  return socket;
}

std::optional<ucred> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials;
}

std::vector<gid_t> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) return {};
    groups.resize(size / sizeof(gid_t) + 1);
  }
  return {};
}

ssize_t sendWithDescriptors(int fd, std::string_view bytes, std::span<const int> descriptors,
                            int flags) {
  if (descriptors.size() > Channel::kMaxDescriptorsPerMessage) {
    errno = EINVAL;
    return -1;
  }
  iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Channel::kMaxDescriptorsPerMessage)];
  if (!descriptors.empty()) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
    cmsghdr* item = CMSG_FIRSTHDR(&header);
    item->cmsg_level = SOL_SOCKET;
    item->cmsg_type = SCM_RIGHTS;
    item->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
    std::memcpy(CMSG_DATA(item), descriptors.data(), sizeof(int) * descriptors.size());
  }
  return ::sendmsg(fd, &header, flags | MSG_NOSIGNAL);
}

ssize_t receiveWithDescriptors(int fd, std::span<char> buffer, std::deque<Descriptor>& descriptors,
                               int flags, bool& truncated) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Channel::kMaxDescriptorsPerMessage)];
  iovec vector{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t received = ::recvmsg(fd, &header, flags | MSG_CMSG_CLOEXEC);
  truncated = received >= 0 && (header.msg_flags & MSG_CTRUNC) != 0;
  if (received < 0) return received;
  for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr; item = CMSG_NXTHDR(&header, item)) {
    if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (item->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received_fd;
      std::memcpy(&received_fd, CMSG_DATA(item) + i * sizeof(int), sizeof received_fd);
      descriptors.emplace_back(received_fd);
    }
  }
  return received;
}

}  // namespace platform::ipc
