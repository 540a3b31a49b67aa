/*
 * Builds a network namespace with a TUN device in it and shuttles packets between that device and
 * one end of a datagram socket pair. The constructor moves the calling thread into a new
 * namespace, configures the device there and moves the thread back before it starts pump() on a
 * thread of its own. From then on the open descriptors connect the two sides: pump() works on them
 * from outside the namespace, and socketIn() enters it just long enough to create a socket. The
 * destructor stops the pump before it closes anything.
 */
#include "tun_client.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "test_support.h"

namespace engine::testing {

int runIn(const std::filesystem::path& work, const std::vector<std::string>& argv) {
  return runProgram(argv, work / "commands.log", std::chrono::seconds(20));
}

TunClient::TunClient(const std::filesystem::path& work, int mtu) {
  // Datagram sockets keep message boundaries, so one message is exactly one packet.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair_) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    why_ = "socketpair or pipe failed";
    return;
  }
  // Namespaces belong to threads and unshare() moves only the caller, hence thread-self; this
  // descriptor is the way back.
  originalNamespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (originalNamespace_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
    why_ = std::string("no network namespace for the client: ") + std::strerror(errno);
    return;
  }
  clientNamespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  // Without the kernel's own packet information, a read starts at the IP header, which pump()
  // relies on.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "vt0", IFNAMSIZ - 1);
  if (tun_ < 0 || ::ioctl(tun_, TUNSETIFF, &request) != 0) {
    why_ = std::string("no TUN device: ") + std::strerror(errno);
  } else {
    // Order matters: the device must be up before routes can use it. "nodad" makes the IPv6
    // address usable at once. The failure message below reads words 1 to 3, so each command needs
    // at least four.
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "set", "vt0", "mtu", std::to_string(mtu), "up"},
        {"ip", "addr", "add", "192.0.2.2/24", "dev", "vt0"},
        {"ip", "-6", "addr", "add", "2001:db8:2::2/64", "dev", "vt0", "nodad"},
        {"ip", "route", "add", "198.51.100.0/24", "dev", "vt0"},
        {"ip", "route", "add", "203.0.113.0/24", "dev", "vt0"},
        {"ip", "-6", "route", "add", "2001:db8:1::/64", "dev", "vt0"},
    };
    ready_ = true;
    for (const auto& command : commands) {
      if (runIn(work, command) != 0) {
        why_ = "command failed: " + command[1] + " " + command[2] + " " + command[3];
        ready_ = false;
        break;
      }
    }
  }
  // Also reached after a failed step above, so that the test's thread does not stay in the client
  // namespace.
  if (::setns(originalNamespace_, CLONE_NEWNET) != 0) {
    why_ = "cannot return to the test's namespace";
    ready_ = false;
  }
  if (ready_) thread_ = std::thread([this] { pump(); });
}

TunClient::~TunClient() {
  if (thread_.joinable()) {
    const char stop = 's';
    // The byte makes stop_[0] readable, which wakes the endless poll() in pump(); the join must
    // come before the descriptors are closed.
    [[maybe_unused]] const auto written = ::write(stop_[1], &stop, 1);
    thread_.join();
  }
  for (int fd :
       {originalNamespace_, clientNamespace_, tun_, pair_[0], pair_[1], stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

int TunClient::socketIn(int family, int type, int timeoutMs) const {
  if (::setns(clientNamespace_, CLONE_NEWNET) != 0) return -1;
  // A socket stays in the namespace it was created in, so the thread can switch back at once.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  ::setns(originalNamespace_, CLONE_NEWNET);
  if (fd < 0) return -1;
  // 5500 ms becomes 5 s and 500000 us.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Moves packets in batches, as the provider's bridge does: whatever waits on one side is read
// before it is passed on, so a burst costs one wake-up and one call on the socket pair.
void TunClient::pump() {
  constexpr size_t kBatch = 32;
  constexpr size_t kFrame = 9000 + 4;  // the largest MTU the engine takes, and the header
  std::vector<uint8_t> buffers(kBatch * kFrame);
  std::vector<iovec> parts(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  auto frame = [&](size_t i) { return buffers.data() + i * kFrame; };
  // Message `i` covers `size` bytes of frame `i`.
  auto aim = [&](size_t i, size_t size) {
    parts[i] = {frame(i), size};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  };
  // Non-blocking reads let the batch loop below end once the device is drained.
  if (const int flags = ::fcntl(tun_, F_GETFL); flags >= 0) {
    ::fcntl(tun_, F_SETFL, flags | O_NONBLOCK);
  }
  pollfd entries[3] = {{tun_, POLLIN, 0}, {pair_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(entries, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[2].revents != 0) return;
    if (entries[0].revents & POLLIN) {
      size_t count = 0;
      while (count < kBatch) {
        const ssize_t size = ::read(tun_, frame(count) + 4, kFrame - 4);
        if (size <= 0) break;
        uint8_t* header = frame(count);
        header[0] = header[1] = header[2] = 0;
        // The IP version is the high half of the packet's first byte: 0x45 gives 4 and so 2, 0x60
        // gives 6 and so 30.
        header[3] = (header[4] >> 4) == 6 ? 30 : 2;
        aim(count++, static_cast<size_t>(size) + 4);
      }
      // The kernel retransmits what a full pair drops, as it would on a lossy link.
      if (count > 0)
        ::sendmmsg(pair_[0], messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
    }
    if (entries[1].revents & POLLIN) {
      // Restores full-size frames, since the other direction shortens them to the packets it sent.
      for (size_t i = 0; i < kBatch; ++i) aim(i, kFrame);
      const int count = ::recvmmsg(pair_[0], messages.data(), static_cast<unsigned>(kBatch),
                                   MSG_DONTWAIT, nullptr);
      // A failed receive returns -1, and the loop does not run.
      for (int i = 0; i < count; ++i) {
        if (messages[i].msg_len <= 4) continue;
        [[maybe_unused]] const auto written = ::write(tun_, frame(i) + 4, messages[i].msg_len - 4);
      }
    }
  }
}

}  // namespace engine::testing
