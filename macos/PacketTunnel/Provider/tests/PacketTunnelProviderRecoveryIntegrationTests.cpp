// A host-requested engine restart with the real engine and a real VLESS server (Debian's v2ray):
// the egress check answers "ok" while a web server answers on port 80 through the engine, and
// "failed" once it is gone, and the packet bridge keeps its socket pair across both relaunches.
// Port 80 and a fixed health port need a machine of their own: the test runs itself again
// inside a network namespace it creates, where only loopback exists.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ProviderTestSupport.h"
#include "platform/product_settings.h"
#include "test_support.h"

namespace {

using namespace provider_test;
using engine::testing::ChildProcess;
using TempDir = platform::testing::TemporaryDirectory;

constexpr const char* kInsideVariable = "VANTORQ_INSIDE_RECOVERY_NETNS";
constexpr const char* kUuid = "5d1c7e2a-8b3f-4a6e-9c0d-2e4f6a8b0c1d";

std::string fileText(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Answers every request on port 80 of 127.0.0.1 (and of ::1 where the namespace has it) with an
// empty 200 and records each request's Host header, one connection at a time on its own thread.
class PortEightyServer {
 public:
  PortEightyServer() {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listenOn(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    // The engine's peer may resolve "localhost" to either family.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    v6.sin6_addr = in6addr_loopback;
    listenOn(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    if (!listensOnIPv4()) throw std::runtime_error("cannot listen on 127.0.0.1:80");
    thread_ = std::thread([this] { run(); });
  }
  ~PortEightyServer() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  PortEightyServer(const PortEightyServer&) = delete;
  PortEightyServer& operator=(const PortEightyServer&) = delete;

  std::vector<std::string> hosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }

 private:
  bool listensOnIPv4() const { return !fds_.empty() && families_.front() == AF_INET; }

  void listenOn(int family, const sockaddr* address, socklen_t length) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, address, length) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    families_.push_back(family);
  }

  void run() {
    std::vector<pollfd> entries;
    for (int fd : fds_) entries.push_back({fd, POLLIN, 0});
    while (!stop_.load()) {
      if (::poll(entries.data(), entries.size(), 20) <= 0) continue;
      for (const auto& entry : entries) {
        if ((entry.revents & POLLIN) == 0) continue;
        const int client = ::accept4(entry.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          serve(client);
          ::close(client);
        }
      }
    }
  }

  void serve(int client) {
    timeval limit{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t at = request.find("\r\nHost: ");
    const std::size_t end = at == std::string::npos ? at : request.find("\r\n", at + 8);
    {
      std::lock_guard lock(mutex_);
      hosts_.push_back(end == std::string::npos ? "" : request.substr(at + 8, end - at - 8));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  std::vector<int> fds_;
  std::vector<int> families_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> hosts_;  // guarded by mutex_
  std::thread thread_;
};

// The socket a descriptor refers to: a pair closed and made again under the same numbers shows.
std::pair<dev_t, ino_t> socketIdentity(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return {0, 0};
  return {status.st_dev, status.st_ino};
}

class ProviderRecoveryInside : public ProviderTest {
 protected:
  // The provider's answer to a host message, as text ("<none>" for an empty completion).
  std::string request(const std::string& text, std::chrono::seconds limit = 20s) {
    std::promise<std::optional<std::vector<std::uint8_t>>> answered;
    auto reply = answered.get_future();
    provider_->handleAppMessage({text.begin(), text.end()},
                                [&answered](std::optional<std::vector<std::uint8_t>> bytes) {
                                  answered.set_value(std::move(bytes));
                                });
    if (reply.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << text << " got no answer";
      return {};
    }
    const auto bytes = reply.get();
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
  }

  // Delivers one batch from the system and waits until the engine has read every datagram of it
  // from its end; the bytes the bridge counted towards the engine by then.
  std::uint64_t deliverAndDrain(std::vector<platform::Packet> batch) {
    auto& flow = host_->flow();
    EXPECT_TRUE(flow.waitForPendingRead(5s)) << "the bridge no longer reads the packet flow";
    flow.deliver(std::move(batch));
    EXPECT_TRUE(flow.waitUntilDelivered(5s));
    EXPECT_TRUE(flow.waitForPendingRead(5s)) << "the bridge asks for the next batch";
    int waiting = 1;
    for (int i = 0; i < 500 && waiting != 0; ++i) {
      if (::ioctl(provider_->engineFd(), FIONREAD, &waiting) != 0) break;
      if (waiting != 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(waiting, 0) << "no engine reads its end of the pair";
    return provider_->byteCounters().toEngine;
  }

  static bool captured(const platform::LogCapture& log, platform::LogLevel level,
                       const std::string& line) {
    const auto records = log.records();
    return std::find(records.begin(), records.end(), platform::LogRecord{level, line}) !=
           records.end();
  }

  static long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  }
};

TEST_F(ProviderRecoveryInside, RestartEngineChecksEgressAndKeepsTheBridge) {
  if (std::getenv(kInsideVariable) == nullptr) {
    GTEST_SKIP() << "runs only inside the namespace ProviderRecovery.InOwnNetworkNamespace makes";
  }
  // At info level the engine writes its access log into the group container: which inbound took
  // each probe and where it sent it.
  std::ofstream(container_.path() / "preferences.json") << R"({"vantorq.xray_log_level":"info"})";
  const auto engineAccessLog = container_.path() / "xray-access.log";

  TempDir dir;
  const std::uint16_t serverPort = engine::testing::freeLoopbackPort();
  ASSERT_NE(serverPort, 0);
  auto serverConfig = nlohmann::json::parse(
      engine::testing::v2rayServerConfig(serverPort, kUuid, "tcp", "", std::nullopt));
  serverConfig["log"]["access"] = dir.file("v2ray-access.log").string();
  engine::testing::writeFile(dir.file("v2ray.json"), serverConfig.dump());
  ChildProcess server({"v2ray", "-config", dir.file("v2ray.json").string()}, {},
                      dir.file("v2ray.log"));
  ASSERT_TRUE(server.started()) << "v2ray did not start";
  ASSERT_TRUE(engine::testing::waitForPort(serverPort, 10s, &server))
      << fileText(dir.file("v2ray.log"));

  // Both names resolve to loopback here, so only the VLESS server can reach them for the engine
  // (names go to the proxy); the address is private and goes out directly.
  auto settings = platform::productSettings();
  settings.egressProbeHostNames = {"localhost", "localhost"};
  settings.egressProbeResolverAddress = "127.0.0.1";
  settings.egressProbeResolverHostName = "resolver.test";
  platform::testing::ScopedProductSettings probeTargets(settings);

  platform::dispatch::Queue::main()->sync([] {});  // process-wide threads exist before counting
  provider_.reset();
  host_.reset();
  const auto descriptorsBefore = openDescriptors();
  const auto threadsBefore = platform::testing::baselineThreadCount();

  PacketTunnelProvider::Timing timing;
  timing.relaunchPauseSeconds = 0.05;
  // v2ray keeps retrying an unreachable target for over a second before it gives up, so a name
  // probe ends at its socket timeout then; the deadline leaves room for the address after both.
  timing.probeSocketTimeoutSeconds = 0.5;
  timing.egressPassPauseSeconds = 0.05;
  timing.hostRestartEgressDeadline = 2.5;
  host_ = std::make_shared<platform::testing::FakeTunnelHost>();
  provider_ = PacketTunnelProvider::create(host_, platform::systemClock(), timing);
  auto web = std::make_unique<PortEightyServer>();

  ASSERT_EQ(startWithLink("vless://" + std::string(kUuid) +
                          "@127.0.0.1:" + std::to_string(serverPort) + "?type=tcp&security=none#x"),
            std::nullopt);
  const int engineFd = provider_->engineFd();
  const int packetFd = provider_->packetFd();
  ASSERT_TRUE(isOpen(engineFd) && isOpen(packetFd));
  const auto engineSocket = socketIdentity(engineFd);
  const auto packetSocket = socketIdentity(packetFd);
  EXPECT_EQ(deliverAndDrain({ipv4Packet(100), ipv6Packet(80)}), 180u);

  {
    platform::LogCapture log;
    EXPECT_EQ(request("restartEngine"), "ok");
    EXPECT_TRUE(captured(log, platform::LogLevel::notice, "host restartEngine: egress ok"))
        << testing::PrintToString(log.lines());
    EXPECT_EQ(count(log.lines(), "xray started"), 1) << "the engine was not started anew";
  }
  // The answer came from the web server through the VLESS server, for the first name.
  ASSERT_FALSE(web->hosts().empty());
  EXPECT_EQ(web->hosts().front(), "localhost");
  EXPECT_NE(fileText(engineAccessLog).find("accepted tcp:localhost:80 [health-check-in -> proxy]"),
            std::string::npos)
      << fileText(engineAccessLog);
  EXPECT_TRUE(platform::testing::eventually([&] {
    return fileText(dir.file("v2ray-access.log")).find("tcp:localhost:80") != std::string::npos;
  })) << fileText(dir.file("v2ray-access.log"));

  // The new engine reads the same end of the same pair, and the bridge still carries packets.
  EXPECT_EQ(provider_->engineFd(), engineFd);
  EXPECT_EQ(provider_->packetFd(), packetFd);
  EXPECT_EQ(socketIdentity(engineFd), engineSocket);
  EXPECT_EQ(socketIdentity(packetFd), packetSocket);
  EXPECT_EQ(deliverAndDrain({ipv4Packet(1420)}), 180u + 1420u);

  web.reset();  // nothing answers on port 80 any more
  {
    platform::LogCapture log;
    EXPECT_EQ(request("restartEngine"), "failed");
    EXPECT_TRUE(
        captured(log, platform::LogLevel::notice, "host restartEngine: egress still failing"))
        << testing::PrintToString(log.lines());
    EXPECT_EQ(count(log.lines(), "host restartEngine: relaunch failed"), 0);
    EXPECT_EQ(count(log.lines(), "xray started"), 1) << "the engine was not started anew";
  }
  // Every target was tried, the address one directly.
  EXPECT_NE(fileText(engineAccessLog).find("accepted tcp:127.0.0.1:80 [health-check-in -> direct]"),
            std::string::npos)
      << fileText(engineAccessLog);
  // A failed check leaves the new engine running on the same pair.
  EXPECT_TRUE(provider_->xrayStarted());
  EXPECT_EQ(request("status"), R"({"running":true,"xrayStarted":true})");
  EXPECT_EQ(provider_->engineFd(), engineFd);
  EXPECT_EQ(provider_->packetFd(), packetFd);
  EXPECT_EQ(socketIdentity(engineFd), engineSocket);
  EXPECT_EQ(socketIdentity(packetFd), packetSocket);
  EXPECT_EQ(deliverAndDrain({ipv6Packet(60), ipv4Packet(40)}), 180u + 1420u + 100u);

  stop();
  provider_.reset();  // joins the provider's queues
  host_.reset();
  EXPECT_TRUE(platform::testing::eventually([&] { return openDescriptors() == descriptorsBefore; }))
      << openDescriptors() << " descriptors, " << descriptorsBefore << " before";
  EXPECT_TRUE(platform::testing::eventually([&] { return threads() == threadsBefore; }))
      << threads() << " threads, " << threadsBefore << " before";
}

// Runs the test above inside a fresh network namespace with only loopback up, then removes the
// namespace and anything the run left in it.
TEST(ProviderRecovery, InOwnNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  TempDir dir;
  if (engine::testing::runProgram({"v2ray", "-version"}, dir.file("version.txt"), 10s) != 0) {
    GTEST_SKIP() << "v2ray is not installed";
  }
  const std::string name = "vtq-recovery-" + std::to_string(::getpid());
  if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot create a network namespace here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const auto output = dir.file("inside.txt");
  const int status = engine::testing::runProgram(
      {"ip", "netns", "exec", name, "sh", "-c",
       "ip link set lo up && " + std::string(kInsideVariable) + "=1 exec " + self +
           " --gtest_filter=ProviderRecoveryInside.*"},
      output, 60s);
  std::system(("ip netns pids " + name + " | xargs -r kill -9 2>/dev/null").c_str());
  std::system(("ip netns delete " + name).c_str());
  const std::string text = fileText(output);
  ASSERT_EQ(status, 0) << text;
  // A run that skipped or matched nothing also exits with 0.
  EXPECT_NE(text.find("[       OK ] ProviderRecoveryInside."), std::string::npos) << text;
}

}  // namespace
