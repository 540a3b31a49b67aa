// The service's socket as every client finds it, and the plain socket calls the platform's
// processes share: connecting to a Unix socket, and one send or receive with descriptors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/channel.h"

namespace platform::ipc {

inline constexpr const char* kDefaultServiceSocketPath = "/run/vantorq/platform.sock";

// VANTORQ_PLATFORM_SOCKET when set and not empty, else kDefaultServiceSocketPath.
std::string serviceSocketPath();

// A connected stream socket (close-on-exec), or an empty descriptor with the reason in `whyNot`.
Descriptor connectUnixSocket(const std::string& path, std::string& whyNot);

// The credentials of a Unix socket's peer as the kernel recorded them when it connected, and its
// supplementary groups then.
std::optional<ucred> peerCredentials(int fd);
std::vector<gid_t> peerGroups(int fd);

// One sendmsg of `bytes` (MSG_NOSIGNAL added to `flags`), with `descriptors` attached: at most
// Channel::kMaxDescriptorsPerMessage, more is refused with EINVAL. Returns what sendmsg returns.
ssize_t sendWithDescriptors(int fd, std::string_view bytes, std::span<const int> descriptors,
                            int flags);

// One recvmsg into `buffer` (MSG_CMSG_CLOEXEC added to `flags`); descriptors that came with the
// bytes are appended to `descriptors`. `truncated` tells that the kernel dropped some, because
// more came than Channel::kMaxDescriptorsPerMessage. Returns what recvmsg returns.
ssize_t receiveWithDescriptors(int fd, std::span<char> buffer, std::deque<Descriptor>& descriptors,
                               int flags, bool& truncated);

}  // namespace platform::ipc
