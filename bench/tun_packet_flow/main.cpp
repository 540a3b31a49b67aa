// Packets per second through the extension's packet flow over a TUN device, against a bare
// read()/write() loop on the same kind of device, in one run. Runs as root in a network namespace
// of its own (it makes one), so its traffic never leaves it.
//
// Read: rounds of datagrams queued on the device while nobody reads, then read out; only the
// reading is timed. Write: a bounded number of packets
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
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/extension/tun_packet_flow.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPackets = 200000;
constexpr int kRepeats = 5;
constexpr std::size_t kPayload = 64;
constexpr int kQueued = 5000;  // below the device's queue length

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

// Queues kQueued datagrams on the device (198.51.100.0/24 routes there) while nobody reads.
void fill() {
  static int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "198.51.100.9", &to.sin_addr);
  char payload[kPayload] = {};
  for (int i = 0; i < kQueued; ++i) {
    ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

// Reads kPackets in rounds: each round queues kQueued packets, then times reading them all.
double bareRead(int tun) {
  std::vector<std::uint8_t> buffer(65535);
  double seconds = 0;
  long received = 0;
  for (int round = 0; round < kPackets / kQueued; ++round) {
    fill();
    auto start = Clock::now();
    while (::read(tun, buffer.data(), buffer.size()) > 0) ++received;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  return static_cast<double>(received) / seconds;
}

double flowRead(platform::extension::TunPacketFlow& flow, int tun) {
  double seconds = 0;
  long received = 0;
  for (int round = 0; round < kPackets / kQueued; ++round) {
    fill();
    std::promise<void> drained;
    std::function<void(std::vector<platform::Packet>)> handler =
        [&](std::vector<platform::Packet> packets) {
          received += static_cast<long>(packets.size());
          pollfd entry{tun, POLLIN, 0};
          if (::poll(&entry, 1, 0) == 0) {
            drained.set_value();
            return;
          }
          flow.readPacketObjects(handler);
        };
    auto start = Clock::now();
    flow.readPacketObjects(handler);
    drained.get_future().wait();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  return static_cast<double>(received) / seconds;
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
