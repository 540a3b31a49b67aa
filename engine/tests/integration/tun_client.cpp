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
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair_) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    why_ = "socketpair or pipe failed";
    return;
  }
  originalNamespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (originalNamespace_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
    why_ = std::string("no network namespace for the client: ") + std::strerror(errno);
    return;
  }
  clientNamespace_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "vt0", IFNAMSIZ - 1);
  if (tun_ < 0 || ::ioctl(tun_, TUNSETIFF, &request) != 0) {
    why_ = std::string("no TUN device: ") + std::strerror(errno);
  } else {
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
  if (::setns(originalNamespace_, CLONE_NEWNET) != 0) {
    why_ = "cannot return to the test's namespace";
    ready_ = false;
  }
  if (ready_) thread_ = std::thread([this] { pump(); });
}

TunClient::~TunClient() {
  if (thread_.joinable()) {
    const char stop = 's';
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
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  ::setns(originalNamespace_, CLONE_NEWNET);
  if (fd < 0) return -1;
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

void TunClient::pump() {
  std::vector<uint8_t> buffer(70000);
  pollfd entries[3] = {{tun_, POLLIN, 0}, {pair_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(entries, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[2].revents != 0) return;
    if (entries[0].revents & POLLIN) {
      const ssize_t size = ::read(tun_, buffer.data() + 4, buffer.size() - 4);
      if (size > 0) {
        buffer[0] = buffer[1] = buffer[2] = 0;
        buffer[3] = (buffer[4] >> 4) == 6 ? 30 : 2;
        // The kernel retransmits what a full pair drops, as it would on a lossy link.
        [[maybe_unused]] const auto sent =
            ::send(pair_[0], buffer.data(), static_cast<size_t>(size) + 4, MSG_DONTWAIT);
      }
    }
    if (entries[1].revents & POLLIN) {
      const ssize_t size = ::recv(pair_[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (size > 4) {
        [[maybe_unused]] const auto written =
            ::write(tun_, buffer.data() + 4, static_cast<size_t>(size) - 4);
      }
    }
  }
}

}  // namespace engine::testing
