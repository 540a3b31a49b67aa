// Packets per second through the extension's packet flow over a TUN device, against a bare
// read()/write() loop on the same kind of device, in one run. Runs as root in a network namespace
// of its own (it makes one), so its traffic never leaves it.
//
// Read: a sender blasts a bounded number of UDP datagrams into the tunnel; the reader counts what
// it gets until the sender is done and the device is empty. Write: a bounded number of packets
// written into the device. Last line: the lower of the two ratios (target >= 0.9).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/extension/tun_packet_flow.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPackets = 200000;
constexpr int kRepeats = 5;
constexpr std::size_t kPayload = 64;

int openTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
    std::perror("tun");
    std::exit(1);
  }
  return fd;
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Sends kPackets datagrams into the tunnel (198.51.100.0/24 routes there).
void blast(std::atomic<bool>& done) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "198.51.100.9", &to.sin_addr);
  char payload[kPayload] = {};
  for (int i = 0; i < kPackets; ++i) {
    ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  done = true;
}

double bareRead(int tun) {
  std::atomic<bool> done{false};
  std::vector<std::uint8_t> buffer(65535);
  long received = 0;
  auto start = Clock::now();
  std::thread sender(blast, std::ref(done));
  for (;;) {
    ssize_t n = ::read(tun, buffer.data(), buffer.size());
    if (n > 0) {
      ++received;
      continue;
    }
    if (done) {
      // The sender has finished: whatever is still queued is read, then the run ends.
      pollfd entry{tun, POLLIN, 0};
      if (::poll(&entry, 1, 0) == 0) break;
      continue;
    }
    pollfd entry{tun, POLLIN, 0};
    ::poll(&entry, 1, 10);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  return static_cast<double>(received) / seconds;
}

double flowRead(platform::extension::TunPacketFlow& flow, int tun) {
  std::atomic<bool> done{false};
  std::atomic<long> received{0};
  std::mutex mutex;
  std::condition_variable finished;
  bool over = false;
  std::function<void(std::vector<platform::Packet>)> handler =
      [&](std::vector<platform::Packet> packets) {
        received += static_cast<long>(packets.size());
        if (done) {
          pollfd entry{tun, POLLIN, 0};
          if (::poll(&entry, 1, 0) == 0) {
            std::lock_guard lock(mutex);
            over = true;
            finished.notify_all();
            return;
          }
        }
        flow.readPacketObjects(handler);
      };
  auto start = Clock::now();
  flow.readPacketObjects(handler);
  std::thread sender(blast, std::ref(done));
  sender.join();
  {
    // A last datagram makes sure the handler runs once more after the sender is done.
    std::unique_lock lock(mutex);
    while (!over) {
      lock.unlock();
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(9);
      ::inet_pton(AF_INET, "198.51.100.9", &to.sin_addr);
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(fd);
      lock.lock();
      finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return over; });
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(received.load()) / seconds;
}

// An IPv4 UDP packet from the tunnel's far side to a local port nobody listens on.
std::vector<std::uint8_t> inbound() {
  std::vector<std::uint8_t> packet(28 + kPayload, 0);
  packet[0] = 0x45;
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[8] = 64;
  packet[9] = 17;
  ::inet_pton(AF_INET, "198.51.100.9", &packet[12]);
  ::inet_pton(AF_INET, "192.0.2.1", &packet[16]);
  packet[23] = 9;
  packet[25] = static_cast<std::uint8_t>(8 + kPayload);
  return packet;
}

double bareWrite(int tun) {
  auto packet = inbound();
  auto start = Clock::now();
  for (int i = 0; i < kPackets; ++i) {
    while (::write(tun, packet.data(), packet.size()) < 0 && errno == EINTR) {
    }
  }
  return kPackets / std::chrono::duration<double>(Clock::now() - start).count();
}

double flowWrite(platform::extension::TunPacketFlow& flow) {
  // The batches are the provider's to build: only handing them over is timed.
  const auto packet = inbound();
  std::vector<std::vector<platform::Packet>> batches(
      kPackets / 64, std::vector<platform::Packet>(64, {packet, platform::kProtocolFamilyIPv4}));
  auto start = Clock::now();
  for (auto& batch : batches) flow.writePacketObjects(std::move(batch));
  return static_cast<double>(batches.size() * 64) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare (run as root)");
    return 1;
  }
  shell("ip link set lo up");
  int bare = openTun("vq-bare");
  int ours = openTun("vq-flow");
  for (const char* name : {"vq-bare", "vq-flow"}) {
    shell(std::string("ip link set ") + name + " up txqueuelen 10000");
  }
  shell("ip addr add 192.0.2.1/32 dev lo");
  ::fcntl(bare, F_SETFL, ::fcntl(bare, F_GETFL) | O_NONBLOCK);
  int oursCopy = ::dup(ours);
  platform::extension::TunPacketFlow flow;
  flow.attach(platform::ipc::Descriptor(ours));

  std::vector<double> bareReads, flowReads, bareWrites, flowWrites;
  for (int i = 0; i < kRepeats; ++i) {
    shell("ip route replace 198.51.100.0/24 dev vq-bare");
    bareReads.push_back(bareRead(bare));
    shell("ip route replace 198.51.100.0/24 dev vq-flow");
    flowReads.push_back(flowRead(flow, oursCopy));
    bareWrites.push_back(bareWrite(bare));
    flowWrites.push_back(flowWrite(flow));
  }
  flow.detach();
  ::close(oursCopy);
  ::close(bare);
  double readRatio = median(flowReads) / median(bareReads);
  double writeRatio = median(flowWrites) / median(bareWrites);
  std::printf("read:  bare loop %10.0f packets/s, packet flow %10.0f packets/s (median of %d)\n",
              median(bareReads), median(flowReads), kRepeats);
  std::printf("write: bare loop %10.0f packets/s, packet flow %10.0f packets/s\n",
              median(bareWrites), median(flowWrites));
  std::printf("read ratio %.2f, write ratio %.2f\n", readRatio, writeRatio);
  std::printf("ratio packet flow/bare TUN loop: %.2f (target >= 0.9)\n",
              std::min(readRatio, writeRatio));
  return 0;
}
