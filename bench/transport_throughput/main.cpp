// Download through vantorq-engine's SOCKS inbound from a local source, over three transports to
// the same v2ray VLESS inbound: plain tcp, gRPC (h2c, through the gRPC relay of the engine's
// tests) and XHTTP (stream-one and packet-up over HTTP/1.1, through the hypercorn relay of the
// engine's tests). Prints each rate, then the ratios transport/tcp as the last line.
//
//   vantorq_transport_throughput [MiB per transfer, default 256] [runs per transport, default 3]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::testing::ChildProcess;

// The same id goes into the v2ray server configuration and into engineConfig(); the two have to
// agree for the VLESS connection to be accepted.
constexpr const char* kUuid = "0c7e4a1b-6d2f-4b8e-9a3c-5e1d7f2a4b6c";

// Accepts connections and serves each on a thread of its own: waits for one byte, then sends
// `bytes` and closes.
class Source {
 public:
  // The thread starts in the constructor's body, when all members exist, including connections_,
  // which is declared after thread_.
  explicit Source(size_t bytes) : bytes_(bytes), listener_(engine::testing::listenLoopback()) {
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: once the accepting thread has been joined nothing adds to connections_, so
  // it can be walked here, and the listener is closed only when nobody polls it any more. Joining
  // a connection may take as long as its pending send or receive timeout.
  ~Source() {
    stop_ = true;
    thread_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }
  uint16_t port() const { return engine::testing::localPort(listener_); }

 private:
  void run() {
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      // The 50 ms timeout makes the loop look at stop_ regularly even when no client connects.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) const {
    engine::testing::LoopbackSocket socket(fd);
    char go;
    // Waiting for the client's byte keeps payload from flowing before download() has started its
    // clock.
    if (socket.receiveSome(&go, 1, 30s) != 1) return;
    std::vector<char> chunk(256 * 1024, 'd');
    for (size_t sent = 0; sent < bytes_;) {
      // The last chunk is cut to what is left, so the client gets exactly bytes_ bytes; 1 MiB goes
      // out as four chunks of 256 KiB.
      const size_t size = std::min(chunk.size(), bytes_ - sent);
      if (!socket.sendAll(chunk.data(), size, 30s)) return;
      sent += size;
    }
  }

  size_t bytes_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by thread_ only until it is joined
};

// MiB/s of one download through the SOCKS proxy on `socksPort`; nothing on failure.
std::optional<double> download(uint16_t socksPort, uint16_t sourcePort, size_t bytes) {
  auto socket = engine::testing::LoopbackSocket::connect(socksPort, 5s);
  if (!socket || !engine::testing::socks5Connect(*socket, "127.0.0.1", sourcePort, 10s)) {
    return std::nullopt;
  }
  // The clock starts after the SOCKS handshake and just before the byte that releases the data, so
  // connecting to the proxy is not part of the rate.
  const auto start = Clock::now();
  if (!socket->sendAll("g", 1, 5s)) return std::nullopt;
  std::vector<char> buffer(256 * 1024);
  size_t received = 0;
  while (received < bytes) {
    const long got = socket->receiveSome(buffer.data(), buffer.size(), 60s);
    // An early end of the stream counts as a failure just like an error or a timeout, so a
    // truncated transfer never yields a rate.
    if (got <= 0) return std::nullopt;
    received += static_cast<size_t>(got);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // 256 MiB in 0.5 seconds gives 512.
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

// Joins the pieces as text without escaping. stream is inserted as it stands and must be a
// complete JSON object.
std::string engineConfig(uint16_t socksPort, uint16_t serverPort, const std::string& stream) {
  return "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"tag\":\"socks-in\",\"protocol\":"
         "\"socks\",\"listen\":\"127.0.0.1\",\"port\":" +
         std::to_string(socksPort) +
         ",\"settings\":{\"auth\":\"noauth\"}}],\"outbounds\":[{\"protocol\":\"vless\",\"tag\":"
         "\"proxy\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\",\"port\":" +
         std::to_string(serverPort) + ",\"users\":[{\"id\":\"" + kUuid +
         "\",\"encryption\":\"none\"}]}]},\"streamSettings\":" + stream + "}]}";
}

struct Transport {
  const char* name;
  std::vector<std::string> relay;  // the relay program before --port/--relay; empty: none
  std::string stream;
};

std::string format(const std::optional<double>& rate) {
  if (!rate) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *rate);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // With 0 or text that is not a number no download runs, and the transports are reported as n/a.
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t bytes = mib * 1024 * 1024;
  // Declared before the child processes, so it is destroyed after them and their log files keep
  // their directory while they run.
  platform::testing::TemporaryDirectory dir;
  Source source(bytes);

  const uint16_t vlessPort = engine::testing::freeLoopbackPort();
  engine::testing::writeFile(
      dir.file("v2ray.json"),
      engine::testing::v2rayServerConfig(vlessPort, kUuid, "tcp", "/", std::nullopt));
  ChildProcess v2ray({"v2ray", "-config", dir.file("v2ray.json").string()}, {},
                     dir.file("v2ray.log"));
  if (!engine::testing::waitForPort(vlessPort, 10s, &v2ray)) {
    std::fprintf(stderr, "v2ray did not start\n");
    return 1;
  }
  std::printf("download: %zu MiB, best of %d\n", mib, runs);

  // Stops inside the value of "mode"; each XHTTP entry below appends the mode name, the closing
  // quote and the braces.
  const std::string xhttp = "{\"network\":\"xhttp\",\"xhttpSettings\":{\"path\":\"/b\",\"mode\":\"";
  // tcp has to stay first, because the ratios at the end use rates[0] as their base.
  const std::vector<Transport> transports = {
      {"tcp", {}, "{\"network\":\"tcp\"}"},
      {"grpc",
       {VANTORQ_GRPC_RELAY},
       "{\"network\":\"grpc\",\"grpcSettings\":{\"serviceName\":\"vantorq.test.Tunnel\"}}"},
      {"xhttp-stream-one",
       {"/usr/bin/python3", VANTORQ_XHTTP_RELAY, "--path", "/b/"},
       xhttp + "stream-one\"}}"},
      {"xhttp-packet-up",
       {"/usr/bin/python3", VANTORQ_XHTTP_RELAY, "--path", "/b/"},
       xhttp + "packet-up\"}}"},
  };
  std::vector<std::optional<double>> rates;
  for (const Transport& transport : transports) {
    // Without a relay the engine connects straight to v2ray. With one, it connects to the relay's
    // port and the relay is told v2ray's port, so every transport ends at the same inbound.
    uint16_t serverPort = vlessPort;
    // Lives for one iteration. engineProcess is declared later and therefore destroyed first, so
    // the relay outlasts the engine that uses it.
    std::unique_ptr<ChildProcess> relay;
    if (!transport.relay.empty()) {
      serverPort = engine::testing::freeLoopbackPort();
      std::vector<std::string> command = transport.relay;
      command.insert(command.end(),
                     {"--port", std::to_string(serverPort), "--relay", std::to_string(vlessPort)});
      relay = std::make_unique<ChildProcess>(command, std::vector<std::string>{},
                                             dir.file(std::string(transport.name) + "-relay.log"));
      if (!engine::testing::waitForPort(serverPort, 20s, relay.get())) {
        std::fprintf(stderr, "%s: the relay did not start\n", transport.name);
        // An empty entry keeps rates in step with transports, which the ratio loop reads by the
        // same index.
        rates.emplace_back();
        continue;
      }
    }
    const uint16_t socksPort = engine::testing::freeLoopbackPort();
    const auto file = dir.file(std::string(transport.name) + "-engine.json");
    engine::testing::writeFile(file, engineConfig(socksPort, serverPort, transport.stream));
    ChildProcess engineProcess({VANTORQ_ENGINE_TOOL, "run", "-c", file.string()}, {},
                               dir.file(std::string(transport.name) + "-engine.log"));
    std::optional<double> best;
    if (engine::testing::waitForPort(socksPort, 10s, &engineProcess)) {
      for (int run = 0; run < runs; ++run) {
        const auto rate = download(socksPort, source.port(), bytes);
        if (!rate) {
          // One failed run discards the earlier ones, so a transport that works only some of the
          // time shows n/a and not its best rate.
          best.reset();
          break;
        }
        if (!best || *rate > *best) best = rate;
      }
    }
    std::printf("%s: %s MiB/s\n", transport.name, format(best).c_str());
    // Shows each result at once even when the output goes to a pipe or a file, where stdout is
    // fully buffered.
    std::fflush(stdout);
    rates.push_back(best);
  }
  std::string ratios = "ratio to tcp:";
  for (size_t i = 1; i < transports.size(); ++i) {
    char ratio[32] = "n/a";
    // A ratio needs both rates, otherwise the n/a stays. 600 MiB/s against 800 MiB/s for tcp
    // prints 0.75.
    if (rates[0] && rates[i]) std::snprintf(ratio, sizeof ratio, "%.2f", *rates[i] / *rates[0]);
    ratios += std::string(" ") + transports[i].name + " " + ratio;
  }
  std::printf("%s\n", ratios.c_str());
  return 0;
}
