// Bulk upload over loopback through two SOCKS-to-VLESS clients into the same v2ray VLESS server
// and the same sink: our vantorq-engine and a v2ray client process. Prints both rates for plain
// tcp and for tls, then the ratio ours/v2ray as the last line.
//
//   vantorq_engine_throughput [MiB per transfer, default 256] [runs per client, default 3]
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

constexpr const char* kUuid = "3f6c1a2e-8b4d-4c7a-9e1f-5a2b3c4d5e6f";
constexpr const char* kServerName = "vless.test";

// Accepts connections and serves each on a thread of its own: reads `expected` bytes, then
// answers one byte so the sender can stop its clock when everything has arrived, then waits for
// the peer to close. Serving one connection after another would make every transfer wait until
// the previous connection's teardown had crossed both proxies, which is not throughput.
class Sink {
 public:
  explicit Sink(size_t expected)
      : expected_(expected), listener_(engine::testing::listenLoopback()) {
    thread_ = std::thread([this] { run(); });
  }
  ~Sink() {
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
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Every wait is bounded, so the destructor's joins end.
  void serve(int fd) const {
    engine::testing::LoopbackSocket socket(fd);
    std::vector<char> buffer(256 * 1024);
    size_t received = 0;
    while (received < expected_) {
      const long got = socket.receiveSome(buffer.data(), buffer.size(), 30s);
      if (got <= 0) break;
      received += static_cast<size_t>(got);
    }
    if (received >= expected_) socket.sendAll("k", 1, 5s);
    socket.receiveAll(1 << 20, 2s);
  }

  size_t expected_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by thread_ only until it is joined
};

// MiB/s of one transfer through the SOCKS proxy on `socksPort`; nothing on failure.
std::optional<double> transfer(uint16_t socksPort, uint16_t sinkPort, size_t bytes) {
  auto socket = engine::testing::LoopbackSocket::connect(socksPort, 5s);
  if (!socket || !engine::testing::socks5Connect(*socket, "127.0.0.1", sinkPort, 10s)) {
    return std::nullopt;
  }
  std::vector<char> chunk(256 * 1024, 'v');
  const auto start = Clock::now();
  for (size_t sent = 0; sent < bytes;) {
    const size_t size = std::min(chunk.size(), bytes - sent);
    if (!socket->sendAll(chunk.data(), size, 30s)) return std::nullopt;
    sent += size;
  }
  char ack;
  if (!socket->receiveExactly(&ack, 1, 60s)) return std::nullopt;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
}

std::optional<double> bestOf(int runs, uint16_t socksPort, uint16_t sinkPort, size_t bytes) {
  std::optional<double> best;
  for (int i = 0; i < runs; ++i) {
    const auto rate = transfer(socksPort, sinkPort, bytes);
    if (!rate) return std::nullopt;
    if (!best || *rate > *best) best = rate;
  }
  return best;
}

// With TLS the client trusts the test authority through its own setting (usage "verify").
std::string v2rayClientConfig(uint16_t socksPort, uint16_t vlessPort, bool tls,
                              const std::filesystem::path& authority) {
  std::string stream = "{\"network\":\"tcp\"";
  if (tls) {
    stream += std::string(",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"") +
              kServerName +
              "\",\"alpn\":[\"h2\",\"http/1.1\"],\"certificates\":[{\"usage\":\"verify\","
              "\"certificateFile\":\"" +
              authority.string() + "\"}]}";
  }
  stream += "}";
  return "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":" +
         std::to_string(socksPort) +
         ",\"protocol\":\"socks\",\"settings\":{\"auth\":\"noauth\",\"udp\":false}}],"
         "\"outbounds\":[{\"protocol\":\"vless\",\"settings\":{\"vnext\":[{\"address\":"
         "\"127.0.0.1\",\"port\":" +
         std::to_string(vlessPort) + ",\"users\":[{\"id\":\"" + kUuid +
         "\",\"encryption\":\"none\"}]}]},\"streamSettings\":" + stream + "}]}";
}

void printLog(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return;
  char line[512];
  while (std::fgets(line, sizeof line, file))
    std::fprintf(stderr, "  %s: %s", path.filename().c_str(), line);
  std::fclose(file);
}

std::string format(const std::optional<double>& rate) {
  if (!rate) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *rate);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t bytes = mib * 1024 * 1024;
  const std::filesystem::path tool = VANTORQ_ENGINE_TOOL;
  const bool haveTool = std::filesystem::exists(tool);

  platform::testing::TemporaryDirectory dir;
  if (!engine::testing::makeTestPki(dir.path(), kServerName)) {
    std::fprintf(stderr, "openssl could not make the test certificates\n");
    return 1;
  }
  const std::string authority = "SSL_CERT_FILE=" + dir.file("ca.pem").string();
  Sink sink(bytes);
  std::printf("transfer: %zu MiB, best of %d\n", mib, runs);

  std::string ratios = "ratio ours/v2ray:";
  for (const bool tls : {false, true}) {
    const char* name = tls ? "tls" : "tcp";
    const uint16_t vlessPort = engine::testing::freeLoopbackPort();
    const auto serverFile = dir.file(std::string("server-") + name + ".json");
    engine::testing::writeFile(
        serverFile, engine::testing::v2rayServerConfig(
                        vlessPort, kUuid, "tcp", "/",
                        tls ? std::optional<std::filesystem::path>(dir.path()) : std::nullopt));
    ChildProcess server({"v2ray", "-config", serverFile.string()}, {}, dir.file("server.log"));
    if (!engine::testing::waitForPort(vlessPort, 10s, &server)) {
      std::fprintf(stderr, "v2ray server did not start\n");
      return 1;
    }

    const uint16_t theirPort = engine::testing::freeLoopbackPort();
    const auto clientFile = dir.file(std::string("client-") + name + ".json");
    engine::testing::writeFile(clientFile,
                               v2rayClientConfig(theirPort, vlessPort, tls, dir.file("ca.pem")));
    std::optional<double> theirs;
    {
      ChildProcess client({"v2ray", "-config", clientFile.string()}, {authority},
                          dir.file("client.log"));
      if (engine::testing::waitForPort(theirPort, 10s, &client)) {
        theirs = bestOf(runs, theirPort, sink.port(), bytes);
      }
    }

    std::optional<double> ours;
    if (haveTool) {
      const uint16_t ourPort = engine::testing::freeLoopbackPort();
      const auto engineFile = dir.file(std::string("engine-") + name + ".json");
      std::string config = engine::testing::engineSocksToVlessConfig(
          ourPort, vlessPort, kUuid, "tcp", "/", tls ? kServerName : "");
      // The engine logs why a connection failed at info level; the log is printed on failure.
      const std::string quiet = "\"loglevel\":\"warning\"";
      if (const auto at = config.find(quiet); at != std::string::npos) {
        config.replace(at, quiet.size(), "\"loglevel\":\"info\"");
      }
      engine::testing::writeFile(engineFile, config);
      ChildProcess engineProcess({tool.string(), "run", "-c", engineFile.string()}, {authority},
                                 dir.file("engine.log"));
      if (engine::testing::waitForPort(ourPort, 10s, &engineProcess)) {
        ours = bestOf(runs, ourPort, sink.port(), bytes);
      }
    }

    if (!theirs) printLog(dir.file("client.log")), printLog(dir.file("server.log"));
    if (haveTool && !ours) printLog(dir.file("engine.log"));
    std::printf("%s: vantorq-engine %s MiB/s, v2ray %s MiB/s%s\n", name, format(ours).c_str(),
                format(theirs).c_str(), haveTool ? "" : " (vantorq-engine not built)");
    char ratio[32] = "n/a";
    if (ours && theirs) std::snprintf(ratio, sizeof ratio, "%.2f", *ours / *theirs);
    ratios += std::string(" ") + name + " " + ratio;
  }
  std::printf("%s\n", ratios.c_str());
  std::fflush(stdout);
  return 0;
}
