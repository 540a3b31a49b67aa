// Bulk TCP download and upload through the engine's TUN datapath (a kernel TUN client in a
// namespace of its own, tun_client.h) and, in the same engine instance, through its SOCKS
// inbound; both over VLESS tcp to one v2ray server and to one origin. Then the resident memory
// per idle TCP flow through the datapath. Run it inside a network namespace of its own:
//
//   scripts/own-network-namespace.sh build/bench/tun_throughput/vantorq_tun_throughput [MiB]
//   [flows]
//
// Prints the rates, then the ratio TUN/SOCKS (the smaller of download and upload) as the last line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "test_support.h"
#include "tun_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kUuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// main() puts this address on the loopback device, where the origin's listeners accept connections
// for it.
constexpr const char* kOrigin = "198.51.100.10";

// Repeats send() because it may take only part of the data. MSG_NOSIGNAL turns a closed peer into
// an error return; otherwise SIGPIPE would end the whole process, engine included.
bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

// "D n\n": sends n bytes. "U n\n": reads n bytes, answers one byte. A thread per connection.
void serveOrigin(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    // The descriptor is captured by value and belongs to this thread, which closes it at the end.
    std::thread([fd] {
      char head[64] = {};
      size_t got = 0;
      // Reads byte by byte, so that nothing after the newline is consumed: in an upload the
      // payload follows at once and must be counted below. The limit leaves the last byte zero, so
      // head stays a terminated string.
      while (got < sizeof head - 1) {
        if (::recv(fd, head + got, 1, 0) != 1) break;
        if (head[got++] == '\n') break;
      }
      // Skips the letter and the blank; "D 134217728\n" gives 134217728, as the conversion stops
      // at the newline.
      const size_t bytes = std::strtoull(head + 2, nullptr, 10);
      std::vector<char> buffer(1 << 16, 'x');
      if (head[0] == 'D') {
        for (size_t left = bytes; left > 0;) {
          const size_t part = std::min(left, buffer.size());
          if (!sendAll(fd, buffer.data(), part)) break;
          left -= part;
        }
      } else {
        for (size_t left = bytes; left > 0;) {
          const ssize_t size = ::recv(fd, buffer.data(), std::min(left, buffer.size()), 0);
          if (size <= 0) break;
          left -= static_cast<size_t>(size);
        }
        // The answer goes out only after the payload has been read, which lets the uploading side
        // time delivery and not just the filling of its send buffers.
        sendAll(fd, "k", 1);
      }
      ::shutdown(fd, SHUT_WR);
      // Waits for the other side to close. Closing with unread data would make TCP send a reset,
      // which could destroy bytes still on their way.
      while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
      }
      ::close(fd);
    }).detach();
  }
}

// MB/s of one transfer on a connected socket; 0 on failure.
double transfer(int fd, bool download, size_t bytes) {
  // The socket is already connected, so set-up is not timed, but the request line is.
  const auto start = Clock::now();
  const std::string head = std::string(download ? "D " : "U ") + std::to_string(bytes) + "\n";
  if (!sendAll(fd, head.data(), head.size())) return 0;
  std::vector<char> buffer(1 << 16, 'y');
  if (download) {
    size_t got = 0;
    while (got < bytes) {
      const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (size <= 0) return 0;
      got += static_cast<size_t>(size);
    }
  } else {
    for (size_t left = bytes; left > 0;) {
      const size_t part = std::min(left, buffer.size());
      if (!sendAll(fd, buffer.data(), part)) return 0;
      left -= part;
    }
    char ack = 0;
    // Without waiting for this byte the clock would stop while data was still queued in sockets
    // and in the tunnel.
    if (::recv(fd, &ack, 1, 0) != 1) return 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Decimal megabytes: the default 128 MiB is 134,217,728 bytes, so half a second gives about 268
  // MB/s.
  return static_cast<double>(bytes) / 1e6 / seconds;
}

sockaddr_in originAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, kOrigin, &address.sin_addr);
  return address;
}

// Reads this process's resident memory from the VmRSS line, skipping the six characters of the
// label; strtoull passes over the blanks and stops at the unit. Returns 0 if there is no such
// line.
size_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const size_t idleFlows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  const size_t bytes = mib << 20;
  platform::testing::TemporaryDirectory dir;
  const auto work = dir.path();
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", std::string(kOrigin) + "/32", "dev", "lo"}}) {
    engine::testing::runIn(work, command);
  }
  // The MTU matches the one given to the tun inbound below; change both together.
  engine::testing::TunClient client(work, 1420);
  if (!client.ready()) {
    std::fprintf(stderr, "no TUN client: %s (run inside scripts/own-network-namespace.sh)\n",
                 client.why().c_str());
    return 1;
  }
  const uint16_t vlessPort = engine::testing::freeLoopbackPort();
  engine::testing::writeFile(work / "server.json", engine::testing::v2rayServerConfig(
                                                       vlessPort, kUuid, "tcp", "/", std::nullopt));
  engine::testing::ChildProcess v2ray({"v2ray", "-config", (work / "server.json").string()}, {},
                                      work / "v2ray.log");
  if (!engine::testing::waitForPort(vlessPort, 10s, &v2ray)) return 1;

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address and port bind to all local addresses and let the kernel choose the port,
  // which getsockname() then reports.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any);
  ::listen(listener, 4096);
  socklen_t length = sizeof any;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
  const uint16_t originPort = ntohs(any.sin_port);
  std::thread(serveOrigin, listener).detach();
  // Idle flows end at a listener that never accepts: the kernel holds them, no thread does.
  const int idleListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in idleAddress{};
  idleAddress.sin_family = AF_INET;
  ::bind(idleListener, reinterpret_cast<sockaddr*>(&idleAddress), sizeof idleAddress);
  ::listen(idleListener, 4096);
  // getsockname() overwrites the length with the size it returned, so it is set again before the
  // next call.
  length = sizeof idleAddress;
  ::getsockname(idleListener, reinterpret_cast<sockaddr*>(&idleAddress), &length);

  const uint16_t socksPort = engine::testing::freeLoopbackPort();
  // The generated configuration brings the SOCKS inbound and the VLESS outbound; the tun inbound
  // is added to the same document, so both paths share one engine instance.
  json document = json::parse(
      engine::testing::engineSocksToVlessConfig(socksPort, vlessPort, kUuid, "tcp", "/", ""));
  document["log"] = {{"loglevel", "warning"}};
  document["inbounds"].push_back(json::parse(
      R"({"tag": "tun-in", "protocol": "tun", "settings": {"name": "xray0", "mtu": 1420}})"));
  ::setenv("xray.tun.fd", std::to_string(client.engineEnd()).c_str(), 1);
  // The engine runs inside this process, so the descriptor number put into the environment above
  // is valid for it as it stands, and its memory shows up in residentKiB().
  engine::StartOutcome started = engine::startInstance("json", document.dump());
  if (!started.instance) {
    std::fprintf(stderr, "engine: %s\n", started.error.c_str());
    return 1;
  }
  if (!engine::testing::waitForPort(socksPort, 10s)) return 1;

  // Opens a connection to the origin through the client's TUN device. The caller owns the returned
  // descriptor; -1 means that connecting failed.
  auto tunSocket = [&](uint16_t port) {
    const int fd = client.socketIn(AF_INET, SOCK_STREAM, 60000);
    const sockaddr_in target = originAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  auto socksSocket = [&] {
    auto socket = engine::testing::LoopbackSocket::connect(socksPort, 5s);
    if (!socket || !engine::testing::socks5Connect(*socket, kOrigin, originPort, 10s)) return -1;
    // The LoopbackSocket goes away when the lambda returns; the duplicate keeps the connection
    // open and belongs to the caller.
    const int fd = ::dup(socket->fd());
    // Clearing the status flags removes O_NONBLOCK. transfer() expects blocking calls and would
    // take "no data yet" for a failure.
    const int flags = 0;
    ::fcntl(fd, F_SETFL, flags);
    return fd;
  };
  double rates[2][2] = {};  // [tun, socks][download, upload]
  for (int path = 0; path < 2; ++path) {
    for (int direction = 0; direction < 2; ++direction) {
      // Every measurement gets a new connection, because the origin serves one request per
      // connection.
      const int fd = path == 0 ? tunSocket(originPort) : socksSocket();
      if (fd < 0) return 1;
      rates[path][direction] = transfer(fd, direction == 0, bytes);
      ::close(fd);
      std::printf("%s %s: %.0f MB/s\n", path == 0 ? "tun  " : "socks",
                  direction == 0 ? "download" : "upload", rates[path][direction]);
    }
  }

  // Taken after the transfers, so memory the engine already holds because of them is not charged
  // to the idle flows.
  const size_t before = residentKiB();
  std::vector<int> idle;
  for (size_t i = 0; i < idleFlows; ++i) {
    const int fd = tunSocket(ntohs(idleAddress.sin_port));
    // Flows that could not be opened are left out, and the average is taken over those actually
    // held.
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(1s);  // the last flows' outbound connections settle
  const size_t after = residentKiB();
  // The total is signed and may be negative, while the figure per flow stops at 0. Growing from
  // 50,000 to 66,000 KiB with 500 flows gives 32.0; shrinking gives 0.0.
  std::printf(
      "idle TCP flows through the datapath: %zu, resident memory %+zd KiB, %.1f KiB per flow"
      " (target <= 64)\n",
      idle.size(), static_cast<ssize_t>(after) - static_cast<ssize_t>(before),
      idle.empty() ? 0.0
                   : static_cast<double>(after - std::min(after, before)) /
                         static_cast<double>(idle.size()));
  for (const int fd : idle) ::close(fd);
  started.instance->close();
  // A failed SOCKS transfer has rate 0; the check turns that into ratio 0 and avoids a division by
  // zero.
  const double down = rates[1][0] > 0 ? rates[0][0] / rates[1][0] : 0;
  const double up = rates[1][1] > 0 ? rates[0][1] / rates[1][1] : 0;
  std::printf("download %.2fx, upload %.2fx of the SOCKS inbound\n", down, up);
  // The weaker direction decides: 400 against 500 MB/s down and 300 against 500 up print 0.60.
  std::printf("%.2f\n", std::min(down, up));
  return 0;
}
