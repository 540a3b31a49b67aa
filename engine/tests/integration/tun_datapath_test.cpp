// The TUN datapath end to end, in a network namespace of the test's own: the kernel's TCP and UDP
// in a client namespace send through a TUN device whose packets reach the engine's socket pair
// (tun_client.h); the engine carries them through Debian's v2ray (VLESS over tcp, tls, ws) to
// servers on documentation addresses in the test's namespace, or direct where a "domain:" rule
// matches the sniffed server name.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/inbounds.h"
#include "engine/engine.h"
#include "engine_environment.h"
#include "test_support.h"
#include "tun_client.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using TempDir = platform::testing::TemporaryDirectory;

constexpr const char* kUuid = "5d1c7a3e-8f2b-4c6d-9e0a-1b2c3d4e5f60";
constexpr const char* kServerName = "vless.test";
constexpr const char* kWsPath = "/tun";
constexpr const char* kOrigin4 = "198.51.100.10";
constexpr const char* kOrigin6 = "2001:db8:1::10";
constexpr int kMtu = 1420;

std::string randomBytes(size_t size) {
  std::string bytes(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size));
  return bytes;
}

sockaddr_storage originAddress(bool v6, uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, kOrigin6, &address->sin6_addr);
    address->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, kOrigin4, &address->sin_addr);
    address->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

// Servers on every address of the test's namespace (both families), each connection on a thread
// of its own: "GET" gets `body`; "ECHO\n" gets back everything sent after it until the client
// half-closes; "HELLO" (any TLS ClientHello) gets "direct-ok".
class OriginServers {
 public:
  explicit OriginServers(std::string body) : body_(std::move(body)) {
    tcp_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    dns_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    const int on = 1;
    for (int fd : {tcp_, udp_}) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(tcp_, 512);
    sockaddr_in dnsAddress{};
    dnsAddress.sin_family = AF_INET;
    dnsAddress.sin_port = htons(53);
    ::inet_pton(AF_INET, kOrigin4, &dnsAddress.sin_addr);
    ::bind(dns_, reinterpret_cast<sockaddr*>(&dnsAddress), sizeof dnsAddress);
    socklen_t length = sizeof any;
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&any), &length);
    tcpPort_ = ntohs(any.sin6_port);
    length = sizeof any;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&any), &length);
    udpPort_ = ntohs(any.sin6_port);
    accepter_ = std::thread([this] { acceptLoop(); });
    echo_ = std::thread([this] { datagramLoop(udp_, false); });
    resolver_ = std::thread([this] { datagramLoop(dns_, true); });
  }

  ~OriginServers() {
    stopping_ = true;
    for (int fd : {tcp_, udp_, dns_}) ::shutdown(fd, SHUT_RDWR);
    accepter_.join();
    echo_.join();
    resolver_.join();
    std::unique_lock lock(workersMutex_);
    workersDone_.wait(lock, [this] { return workers_ == 0; });
    lock.unlock();
    for (int fd : {tcp_, udp_, dns_}) ::close(fd);
  }

  uint16_t tcpPort() const { return tcpPort_; }
  uint16_t udpPort() const { return udpPort_; }
  int helloes() const { return helloes_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      {
        std::lock_guard lock(workersMutex_);
        if (workers_ >= 4096) {
          ::close(fd);
          continue;
        }
        ++workers_;
      }
      // Detached, so that a finished connection's thread gives everything back at once; the
      // destructor waits for the count to reach zero instead.
      std::thread([this, fd] {
        serve(fd);
        std::lock_guard lock(workersMutex_);
        if (--workers_ == 0) workersDone_.notify_all();
      }).detach();
    }
  }

  void serve(int fd) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string received;
    char buffer[16384];
    for (;;) {
      const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
      if (size <= 0) break;
      received.append(buffer, static_cast<size_t>(size));
      if (received.rfind("ECHO\n", 0) == 0) {
        sendAll(fd, received.substr(5));
        for (;;) {
          const ssize_t more = ::recv(fd, buffer, sizeof buffer, 0);
          if (more <= 0) break;
          sendAll(fd, std::string(buffer, static_cast<size_t>(more)));
        }
        break;
      }
      if (!received.empty() && received[0] == 0x16) {
        ++helloes_;
        sendAll(fd, "direct-ok");
        break;
      }
      if (received.find("\r\n\r\n") != std::string::npos) {
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + body_);
        break;
      }
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }

  static void sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t size = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (size <= 0) return;
      sent += static_cast<size_t>(size);
    }
  }

  // Echoes datagrams; as the resolver, answers every query with one A record 192.0.2.53.
  void datagramLoop(int fd, bool resolver) {
    uint8_t buffer[2048];
    while (!stopping_) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t size =
          ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (size <= 0) {
        if (stopping_) return;
        continue;
      }
      std::vector<uint8_t> answer(buffer, buffer + size);
      if (resolver) {
        if (size < 12) continue;
        answer[2] = 0x81;  // response, recursion desired
        answer[3] = 0x80;  // recursion available
        answer[7] = 1;     // one answer
        const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 53};
        answer.insert(answer.end(), std::begin(record), std::end(record));
      }
      ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  std::string body_;
  int tcp_ = -1;
  int udp_ = -1;
  int dns_ = -1;
  uint16_t tcpPort_ = 0;
  uint16_t udpPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> helloes_{0};
  std::thread accepter_;
  std::thread echo_;
  std::thread resolver_;
  std::mutex workersMutex_;
  std::condition_variable workersDone_;
  size_t workers_ = 0;  // connection threads still serving
};

// A TLS 1.2 ClientHello record naming `serverName`: enough for sniffing, never answered by TLS.
std::string clientHello(const std::string& serverName) {
  std::string name;
  name += static_cast<char>(0);  // host_name
  name += static_cast<char>(serverName.size() >> 8);
  name += static_cast<char>(serverName.size());
  name += serverName;
  std::string extension = {0, 0};  // server_name
  const size_t listSize = name.size();
  extension += static_cast<char>((listSize + 2) >> 8);
  extension += static_cast<char>(listSize + 2);
  extension += static_cast<char>(listSize >> 8);
  extension += static_cast<char>(listSize);
  extension += name;
  std::string body = {3, 3};
  body += std::string(32, 'r');
  body += static_cast<char>(0);           // session id
  body += std::string{0, 2, 0x13, 0x01};  // one cipher suite
  body += std::string{1, 0};              // null compression
  body += static_cast<char>(extension.size() >> 8);
  body += static_cast<char>(extension.size());
  body += extension;
  std::string handshake = {1, 0, static_cast<char>(body.size() >> 8),
                           static_cast<char>(body.size())};
  handshake += body;
  std::string record = {0x16, 3, 1, static_cast<char>(handshake.size() >> 8),
                        static_cast<char>(handshake.size())};
  return record + handshake;
}

struct Case {
  const char* name;
  const char* network;
  bool tls;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// The origin's documentation addresses on the test namespace's loopback.
void addOriginAddresses() {
  TempDir work;
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", std::string(kOrigin4) + "/32", "dev", "lo"},
           {"ip", "-6", "addr", "add", std::string(kOrigin6) + "/128", "dev", "lo", "nodad"}}) {
    testing::runIn(work.path(), command);
  }
}

class TunDatapath : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { addOriginAddresses(); }

  void SetUp() override {
    client_ = std::make_unique<testing::TunClient>(dir_.path(), kMtu);
    if (!client_->ready()) GTEST_SKIP() << "no TUN in a namespace here: " << client_->why();
    const Case& c = GetParam();
    ASSERT_TRUE(testing::makeTestPki(dir_.path(), kServerName));
    certificates_.emplace("SSL_CERT_FILE", dir_.file("ca.pem").string());
    vlessPort_ = testing::freeLoopbackPort();
    testing::writeFile(
        dir_.file("server.json"),
        testing::v2rayServerConfig(
            vlessPort_, kUuid, c.network, kWsPath,
            c.tls ? std::optional<std::filesystem::path>(dir_.path()) : std::nullopt));
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"v2ray", "-config", dir_.file("server.json").string()},
        std::vector<std::string>{}, dir_.file("v2ray.log"));
    ASSERT_TRUE(testing::waitForPort(vlessPort_, 10s, server_.get())) << read("v2ray.log");
    origin_ = std::make_unique<OriginServers>(body_);

    json document = json::parse(
        testing::engineSocksToVlessConfig(testing::freeLoopbackPort(), vlessPort_, kUuid, c.network,
                                          kWsPath, c.tls ? kServerName : ""));
    document["log"] = {{"loglevel", "info"},
                       {"access", dir_.file("access.log").string()},
                       {"error", dir_.file("engine.log").string()}};
    document["policy"] = json::parse(R"({"levels": {"0": {"handshake": 4, "connIdle": 120,
        "uplinkOnly": 2, "downlinkOnly": 5, "bufferSize": 8}}})");
    document["dns"] = {{"hosts", {{"domain:direct.test", kOrigin4}, {kServerName, "127.0.0.1"}}}};
    document["inbounds"] = json::parse(R"([{"tag": "tun-in", "protocol": "tun",
        "settings": {"name": "xray0", "mtu": 1420, "gateway": ["172.19.0.1/30"],
                     "dns": ["198.51.100.10"], "userLevel": 0},
        "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}}])");
    document["outbounds"].push_back({{"tag", "direct"}, {"protocol", "freedom"}});
    document["outbounds"].push_back({{"tag", "block"}, {"protocol", "blackhole"}});
    document["routing"] = json::parse(R"({"domainStrategy": "AsIs", "rules": [
        {"type": "field", "domain": ["domain:direct.test"], "outboundTag": "direct"},
        {"type": "field", "port": "9", "outboundTag": "block"},
        {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]})");
    platform::testing::ScopedEnvironment fd("xray.tun.fd", std::to_string(client_->engineEnd()));
    StartOutcome started = startInstance("json", document.dump());
    ASSERT_TRUE(started.error.empty()) << started.error;
    engine_ = std::move(started.instance);
  }

  void TearDown() override {
    if (engine_) {
      EXPECT_EQ(engine_->close(), std::nullopt);
    }
  }

  std::string read(const char* name) const { return testing::fileText(dir_.file(name)); }

  // A TCP connection from the client namespace to the origin; -1 on failure.
  int connectOrigin(bool v6, uint16_t port, const char* address = nullptr) const {
    const int fd = client_->socketIn(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 10000);
    socklen_t length = 0;
    sockaddr_storage target = originAddress(v6, port, length);
    if (address != nullptr)
      ::inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(&target)->sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t size = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (size <= 0) return false;
      sent += static_cast<size_t>(size);
    }
    return true;
  }

  // Everything until the end of the stream; nothing on an error or time-out.
  static std::optional<std::string> receiveAll(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
      if (size == 0) return out;
      if (size < 0) return std::nullopt;
      out.append(buffer, static_cast<size_t>(size));
    }
  }

  // One datagram to the origin and the one that comes back.
  std::optional<std::string> exchange(bool v6, uint16_t port, const std::string& datagram,
                                      const char* address = nullptr) const {
    const int fd = client_->socketIn(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 10000);
    socklen_t length = 0;
    sockaddr_storage target = originAddress(v6, port, length);
    if (address != nullptr)
      ::inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in*>(&target)->sin_addr);
    std::optional<std::string> answer;
    // UDP may lose the first datagram while the session connects: a few tries.
    for (int attempt = 0; attempt < 5 && !answer; ++attempt) {
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target),
               length);
      timeval timeout{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      char buffer[2048];
      const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
      if (size >= 0) answer = std::string(buffer, static_cast<size_t>(size));
    }
    ::close(fd);
    return answer;
  }

  TempDir dir_;
  std::optional<platform::testing::ScopedEnvironment> certificates_;
  const std::string body_ = randomBytes(400 * 1024);
  std::unique_ptr<testing::TunClient> client_;
  uint16_t vlessPort_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<OriginServers> origin_;
  std::unique_ptr<Instance> engine_;
};

TEST_P(TunDatapath, FetchesThroughVlessOverBothFamilies) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const int fd = connectOrigin(v6, origin_->tcpPort());
    ASSERT_GE(fd, 0) << std::strerror(errno) << "\n" << read("engine.log");
    ASSERT_TRUE(sendAll(fd, std::string("GET /body HTTP/1.1\r\nHost: ") + kOrigin4 +
                                "\r\nConnection: close\r\n\r\n"));
    const auto response = receiveAll(fd);
    ::close(fd);
    ASSERT_TRUE(response) << read("engine.log") << read("v2ray.log");
    const auto body = testing::httpBody(*response);
    ASSERT_TRUE(body) << "response of " << response->size() << " bytes";
    EXPECT_TRUE(*body == body_) << "body differs";
  }
  EXPECT_NE(read("access.log").find("[tun-in -> proxy]"), std::string::npos) << read("access.log");
}

// Upload and download at once; the client half-closes once everything came back (a WebSocket
// close frame ends both directions at v2ray, so an earlier half-close would cut the echo short
// on ws), and the end of the stream follows.
TEST_P(TunDatapath, UploadComesBackThenHalfCloseEnds) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string upload = randomBytes(1024 * 1024);
    const int fd = connectOrigin(v6, origin_->tcpPort());
    ASSERT_GE(fd, 0);
    std::thread sender([&] { sendAll(fd, "ECHO\n" + upload); });
    std::string echoed;
    char buffer[65536];
    while (echoed.size() < upload.size()) {
      const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
      if (size <= 0) break;
      echoed.append(buffer, static_cast<size_t>(size));
    }
    sender.join();
    ::shutdown(fd, SHUT_WR);
    const auto rest = receiveAll(fd);
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(echoed.size(), upload.size()) << read("engine.log");
    EXPECT_TRUE(echoed == upload) << "echo differs";
    if (std::string(GetParam().network) == "ws" && !rest) {
      // v2ray does not pass a WebSocket close on as a half-close, so the origin never ends: the
      // engine resets the connection at the downlinkOnly time-out instead.
      EXPECT_EQ(error, ECONNRESET);
    } else {
      ASSERT_TRUE(rest) << "no end of stream after the half-close";
      EXPECT_EQ(rest->size(), 0u);
    }
  }
}

TEST_P(TunDatapath, UdpEchoAndDnsGoThroughVlessUdp) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string datagram = randomBytes(1200);
    const auto echoed = exchange(v6, origin_->udpPort(), datagram);
    ASSERT_TRUE(echoed) << read("engine.log") << read("v2ray.log");
    EXPECT_TRUE(*echoed == datagram);
  }
  // A query for example.test, type A, to the inbound's resolver on port 53.
  const std::string query = {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0,   0, 0, 7, 'e', 'x',
                             'a',  'm',  'p',  'l',  'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
  const auto answer = exchange(false, 53, query);
  ASSERT_TRUE(answer) << read("engine.log");
  ASSERT_EQ(answer->size(), query.size() + 16);
  EXPECT_EQ(answer->substr(0, 2), query.substr(0, 2));
  EXPECT_EQ(answer->substr(answer->size() - 4), std::string("\xc0\x00\x02\x35", 4));
  const std::string access = read("access.log");
  EXPECT_NE(access.find("accepted udp:198.51.100.10:53 [tun-in -> proxy]"), std::string::npos)
      << access;
}

TEST_P(TunDatapath, SniffedServerNameRoutesDirect) {
  // 203.0.113.80 is reachable from nowhere: only the sniffed name, sent direct and resolved by
  // the engine's "hosts", reaches the origin.
  const int fd = connectOrigin(false, origin_->tcpPort(), "203.0.113.80");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, clientHello("www.direct.test")));
  const auto answer = receiveAll(fd);
  ::close(fd);
  ASSERT_TRUE(answer) << read("engine.log");
  EXPECT_EQ(*answer, "direct-ok");
  EXPECT_EQ(origin_->helloes(), 1);
  EXPECT_NE(
      read("access.log")
          .find("www.direct.test:" + std::to_string(origin_->tcpPort()) + " [tun-in -> direct]"),
      std::string::npos)
      << read("access.log");
}

TEST_P(TunDatapath, BlockedFlowIsReset) {
  const int fd = connectOrigin(false, 9);
  ASSERT_GE(fd, 0) << "the stack accepts before routing";
  char byte = 0;
  const ssize_t size = ::recv(fd, &byte, 1, 0);
  const int error = errno;
  ::close(fd);
  EXPECT_EQ(size, -1);
  EXPECT_EQ(error, ECONNRESET);
}

// Many flows through the datapath straight to the origin (freedom), with the inbound driven on a
// loop of the test's own so that its tables can be looked at.
class TunFlows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { addOriginAddresses(); }

  void SetUp() override {
    client_ = std::make_unique<testing::TunClient>(dir_.path(), kMtu);
    if (!client_->ready()) GTEST_SKIP() << "no TUN in a namespace here: " << client_->why();
    origin_ = std::make_unique<OriginServers>("unused");
    core::TunInbound::Settings settings;
    settings.tag = "tun-in";
    settings.mtu = kMtu;
    auto opened = core::TunInbound::open(engine_.environment, settings, client_->engineEnd());
    ASSERT_TRUE(opened) << opened.error();
    tun_ = std::move(*opened);
    tun_->startReading();
    loop_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (!loop_.joinable()) return;
    std::promise<void> closed;
    asio::post(io_, [this, &closed] {
      engine_.sessions.closeAll();
      tun_->close();
      closed.set_value();
    });
    closed.get_future().wait();
    work_.reset();
    loop_.join();
  }

  // Flows, connections and sessions all gone (looked at on the loop, their only thread).
  bool nothingLeft() {
    std::promise<bool> answer;
    asio::post(io_, [this, &answer] {
      answer.set_value(tun_->tcpFlows() == 0 && tun_->stackConnections() == 0 &&
                       engine_.sessions.size() == 0);
    });
    return answer.get_future().get();
  }

  // Opens `count` connections at once, has each echo one byte, then closes them all.
  void openEchoClose(size_t count) {
    std::vector<int> sockets;
    for (size_t i = 0; i < count; ++i) {
      const int fd = client_->socketIn(AF_INET, SOCK_STREAM, 20000);
      socklen_t length = 0;
      const sockaddr_storage target = originAddress(false, origin_->tcpPort(), length);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&target), length), 0)
          << "flow " << i << ": " << std::strerror(errno);
      ASSERT_EQ(::send(fd, "ECHO\nx", 6, MSG_NOSIGNAL), 6);
      sockets.push_back(fd);
    }
    for (const int fd : sockets) {
      char byte = 0;
      EXPECT_EQ(::recv(fd, &byte, 1, 0), 1);
      ::shutdown(fd, SHUT_WR);
    }
    for (const int fd : sockets) {
      char rest[16];
      EXPECT_EQ(::recv(fd, rest, sizeof rest, 0), 0);
      ::close(fd);
    }
  }

  TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  testing::EngineEnvironment engine_{io_};
  std::unique_ptr<testing::TunClient> client_;
  std::unique_ptr<OriginServers> origin_;
  std::unique_ptr<core::TunInbound> tun_;
  std::thread loop_;
};

TEST_F(TunFlows, AThousandFlowsLeaveNothingBehind) {
  openEchoClose(20);  // warm-up: the origin's and the loop's first allocations
  ASSERT_TRUE(platform::testing::eventually([&] { return nothingLeft(); }, 60s));
  const size_t descriptors = platform::testing::descriptorCount();
  for (int round = 0; round < 20; ++round) openEchoClose(50);
  EXPECT_TRUE(platform::testing::eventually([&] { return nothingLeft(); }, 60s));
  EXPECT_TRUE(platform::testing::eventually(
      [&] { return platform::testing::descriptorCount() <= descriptors; }, 30s));
  EXPECT_EQ(tun_->counters().tcpFlows, 1020u);
}

// Bytes the allocator has handed out and not had back (all arenas): unlike the resident size,
// which keeps what the allocator caches, this returns when the flows give their memory back.
size_t heapInUse() {
  return ::mallinfo2().uordblks;
}

TEST_F(TunFlows, TwoThousandConcurrentFlowsAndTheirMemoryGoBack) {
  openEchoClose(20);  // warm-up: the origin's and the loop's first allocations
  ASSERT_TRUE(platform::testing::eventually([&] { return nothingLeft(); }, 60s));
  const size_t before = heapInUse();
  openEchoClose(2000);
  EXPECT_TRUE(platform::testing::eventually([&] { return nothingLeft(); }, 60s));
  EXPECT_EQ(tun_->counters().tcpFlows, 2020u);
  // Near where it started: well under one flow's buffers per hundred flows.
  constexpr size_t kSlack = 2 << 20;
  EXPECT_TRUE(platform::testing::eventually([&] { return heapInUse() <= before + kSlack; }, 30s))
      << "in use before " << before << ", after " << heapInUse();
}

INSTANTIATE_TEST_SUITE_P(Transports, TunDatapath,
                         ::testing::Values(Case{"tcp", "tcp", false}, Case{"tls", "tcp", true},
                                           Case{"ws", "ws", false}),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace engine
