// The Vision flow ("xtls-rprx-vision") over TLS against our own Vision server
// (peers/vision_relay_server.py, on Python's ssl module) in front of v2ray's VLESS inbound on
// tcp. Files cross vantorq-engine's SOCKS inbound byte-exact, several sessions at once: plain
// data (padding, then its end), an inner TLS 1.2 (padding ends at its first application data)
// and an inner TLS 1.3 (padding, then direct copy both ways, which the server counts), also with
// REALITY as the outer layer (the same server, checking the client as REALITY does); a
// protocol where the server speaks first works too. A server that breaks the framing ends that
// session with a reason in the log, while the next session works and no descriptor stays open;
// an outer TLS 1.2 is refused before any VLESS byte; UDP travels without the flow, to port 443
// only under xtls-rprx-vision-udp443.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "peer_support.h"
#include "transport/vision.h"

namespace engine::peers {
namespace {

using testing::HttpBodyServer;

constexpr const char* kServerName = "vision.test";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kStream =
    "{\"network\":\"tcp\",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"vision.test\"}}";

std::vector<std::string> relayProgram() {
  return {kPython, VANTORQ_VISION_RELAY, "--uuid", kUuid};
}

// The numbers in the log's "<direction> closed, N raw bytes" lines.
std::vector<size_t> rawCounts(const std::string& log, const std::string& direction) {
  std::vector<size_t> counts;
  const std::regex line(direction + " closed, ([0-9]+) raw bytes");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    counts.push_back(std::stoul((*it)[1].str()));
  }
  return counts;
}

size_t descriptorsOf(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// An origin speaking TLS (1.2 or 1.3 only) on loopback, each connection on its own thread:
// "ready" after the handshake, the body once the client says "send", then it waits for the
// client's "thanks" and closes. The client's words after the handshake are inner application
// data in separate writes, so both directions carry records after the inner handshake.
class TlsOrigin {
 public:
  TlsOrigin(const std::filesystem::path& dir, int version, std::string body)
      : body_(std::move(body)), listener_(testing::listenLoopback(0)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_use_certificate_chain_file(ctx_, (dir / "server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~TlsOrigin() {
    finish();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return testing::localPort(listener_); }
  // Stops accepting and waits for the connections to end (bounded by their socket time-outs).
  void finish() {
    if (!thread_.joinable()) return;
    [[maybe_unused]] const auto written = ::write(stop_[1], "x", 1);
    thread_.join();
    for (auto& connection : connections_) connection.join();
  }
  int served() const { return served_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) <= 0 || entries[1].revents != 0) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    const timeval limit{30, 0};  // bounds every blocking read and write below
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    char word[8];
    size_t got = 0;
    size_t sent = 0;
    if (SSL_accept(ssl) == 1 && SSL_write_ex(ssl, "ready", 5, &sent) == 1 &&
        SSL_read_ex(ssl, word, 4, &got) == 1 && std::string(word, got) == "send" &&
        SSL_write_ex(ssl, body_.data(), body_.size(), &sent) == 1 &&
        SSL_read_ex(ssl, word, 6, &got) == 1 && std::string(word, got) == "thanks") {
      ++served_;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(fd);
  }

  std::string body_;
  int listener_;
  int stop_[2] = {-1, -1};
  SSL_CTX* ctx_;
  std::atomic<int> served_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the accept thread only, joined after it
};

// The inner TLS client through the engine's SOCKS inbound: the body, or nothing on failure.
std::optional<std::string> fetchOverInnerTls(uint16_t socksPort, uint16_t originPort,
                                             const std::filesystem::path& ca, size_t bodySize) {
  testing::Socket socket = testing::connectLoopback(socksPort, false, 30000);
  if (!socket.valid() ||
      testing::socksConnect(socket, testing::socksIpv4(127, 0, 0, 1, originPort)) != 0) {
    return std::nullopt;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, socket.fd());
  SSL_set_tlsext_host_name(ssl, kServerName);
  SSL_set1_host(ssl, kServerName);
  std::optional<std::string> body;
  char ready[5];
  size_t got = 0;
  size_t sent = 0;
  if (SSL_connect(ssl) == 1 && SSL_read_ex(ssl, ready, 5, &got) == 1 && got == 5 &&
      SSL_write_ex(ssl, "send", 4, &sent) == 1) {
    std::string received(bodySize, '\0');
    size_t filled = 0;
    while (filled < bodySize &&
           SSL_read_ex(ssl, received.data() + filled, bodySize - filled, &got) == 1) {
      filled += got;
    }
    if (filled == bodySize && SSL_write_ex(ssl, "thanks", 6, &sent) == 1) body = received;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return body;
}

class VisionEngineTest : public EngineAgainstPeer {
 protected:
  VisionEngineTest() : EngineAgainstPeer(kServerName) {}
  std::unique_ptr<ChildProcess> startEngine(uint16_t serverPort,
                                            const std::string& stream = kStream) {
    return EngineAgainstPeer::startEngine(serverPort, stream, 300, kVisionFlow);
  }
};

constexpr int kSessions = 3;

TEST_F(VisionEngineTest, PlainDataIsPaddedThenPlain) {
  RelayedPeer relay(dir_, relayProgram(), true);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port());
  ASSERT_TRUE(engineProcess) << engineLog();
  const std::string body = randomBody(400 * 1024);
  HttpBodyServer http(body);
  expectBodiesAtOnce(socksPort_, http.port(), body, kSessions,
                     [&] { return engineLog() + relay.logs(); });
  engineProcess.reset();  // the sessions' ends reach the server's log
  const std::string log = relay.logs();
  EXPECT_EQ(countOf(log, "request command 1 flow 'xtls-rprx-vision'"), size_t{kSessions}) << log;
  // Not TLS: the server's padding ends once the packets to look at are used up; no direct copy.
  EXPECT_EQ(countOf(log, "downlink padding ended"), size_t{kSessions}) << log;
  EXPECT_EQ(countOf(log, "direct"), 0u) << log;
  EXPECT_EQ(countOf(log, "ended:"), 0u) << log;
}

// The flow needs an outer TLS 1.3: a server that speaks 1.2 at most fails the handshake, and
// never sees a VLESS request.
TEST_F(VisionEngineTest, OuterTls12IsRefused) {
  RelayedPeer relay(dir_, relayProgram(), true, {"--tls12"});
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port());
  ASSERT_TRUE(engineProcess) << engineLog();
  HttpBodyServer http(randomBody(1024));
  // The SOCKS request is refused (or the connection closes without an answer).
  const auto response = fetchThroughSocks(socksPort_, http.port());
  EXPECT_TRUE(!response || response->empty());
  EXPECT_TRUE(engineProcess->running());
  engineProcess.reset();
  EXPECT_NE(engineLog().find("tlsv1 alert protocol version"), std::string::npos) << engineLog();
  EXPECT_EQ(relay.logs().find("request command"), std::string::npos) << relay.logs();
}

// A protocol where the server speaks first: the request header goes out alone while the client
// waits, and the client's first frame (with the user id) follows in a later write.
TEST_F(VisionEngineTest, ServerSpeakingFirstWorks) {
  RelayedPeer relay(dir_, relayProgram(), true);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port());
  ASSERT_TRUE(engineProcess) << engineLog();
  const std::string body = randomBody(100 * 1024);
  testing::Socket listener = testing::listeningSocket();
  const timeval acceptLimit{30, 0};  // accept() gives up after this, so the thread always ends
  ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &acceptLimit, sizeof acceptLimit);
  std::thread origin([&] {
    testing::Socket connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) return;
    const timeval limit{30, 0};
    ::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (testing::sendAll(connection, "220 ready\r\n") &&
        testing::receiveExactly(connection, 4) == "GO\r\n") {
      testing::sendAll(connection, body);
    }
  });
  testing::Socket client = testing::connectLoopback(socksPort_, false, 30000);
  ASSERT_TRUE(client.valid());
  ASSERT_EQ(testing::socksConnect(
                client, testing::socksIpv4(127, 0, 0, 1, testing::localPort(listener.fd()))),
            0);
  EXPECT_EQ(testing::receiveExactly(client, 11), "220 ready\r\n") << engineLog();
  ASSERT_TRUE(testing::sendAll(client, "GO\r\n"));
  const auto received = testing::receiveUntilClosed(client);
  origin.join();
  ASSERT_TRUE(received) << engineLog() << relay.logs();
  EXPECT_TRUE(*received == body) << received->size() << " bytes";
  engineProcess.reset();
  EXPECT_EQ(countOf(relay.logs(), "ended:"), 0u) << relay.logs();
}

struct InnerTlsCase {
  const char* name;
  int version;
  bool direct;   // the flow copies directly (TLS 1.3) or ends its padding (TLS 1.2)
  bool reality;  // the outer layer is REALITY instead of TLS
};
void PrintTo(const InnerTlsCase& c, std::ostream* out) {
  *out << c.name;
}

class VisionInnerTlsTest : public VisionEngineTest,
                           public ::testing::WithParamInterface<InnerTlsCase> {};

TEST_P(VisionInnerTlsTest, SeveralSessionsArriveIntact) {
  const InnerTlsCase& c = GetParam();
  const KeyPair keys = newKeyPair();
  std::vector<std::string> reality;
  std::string stream = kStream;
  if (c.reality) {
    reality = {"--reality-private-key", keys.privateKey, "--short-id", "a1b2"};
    stream = std::string(
                 "{\"network\":\"tcp\",\"security\":\"reality\",\"realitySettings\":{"
                 "\"serverName\":\"") +
             kServerName + "\",\"publicKey\":\"" + keys.publicKey + "\",\"shortId\":\"a1b2\"}}";
  }
  RelayedPeer relay(dir_, relayProgram(), !c.reality, reality);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port(), stream);
  ASSERT_TRUE(engineProcess) << engineLog();
  const std::string body = randomBody(300 * 1024);
  TlsOrigin origin(dir_.path(), c.version, body);
  for (const auto& received : atOnce(kSessions, [&] {
         return fetchOverInnerTls(socksPort_, origin.port(), dir_.file("ca.pem"), body.size());
       })) {
    ASSERT_TRUE(received) << engineLog() << relay.logs();
    EXPECT_TRUE(*received == body) << "body differs";
  }
  origin.finish();  // each connection counts once it read the client's last words
  engineProcess.reset();
  EXPECT_EQ(origin.served(), kSessions);
  const std::string log = relay.logs();
  EXPECT_EQ(countOf(log, "ended:"), 0u) << log;
  if (c.direct) {
    EXPECT_EQ(countOf(log, "uplink direct"), size_t{kSessions}) << log;
    EXPECT_EQ(countOf(log, "downlink direct"), size_t{kSessions}) << log;
    // The server read the client's last words beside TLS and wrote the body beside it.
    for (const size_t raw : rawCounts(log, "uplink")) EXPECT_GT(raw, 0u) << log;
    for (const size_t raw : rawCounts(log, "downlink")) EXPECT_GE(raw, body.size()) << log;
    EXPECT_EQ(rawCounts(log, "downlink").size(), size_t{kSessions}) << log;
  } else {
    EXPECT_EQ(countOf(log, "uplink padding ended"), size_t{kSessions}) << log;
    EXPECT_EQ(countOf(log, "downlink padding ended"), size_t{kSessions}) << log;
    EXPECT_EQ(countOf(log, "direct"), 0u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, VisionInnerTlsTest,
                         ::testing::Values(InnerTlsCase{"tls13", TLS1_3_VERSION, true, false},
                                           InnerTlsCase{"tls12", TLS1_2_VERSION, false, false},
                                           InnerTlsCase{"realityTls13", TLS1_3_VERSION, true, true},
                                           InnerTlsCase{"realityTls12", TLS1_2_VERSION, false,
                                                        true}),
                         [](const auto& param) { return std::string(param.param.name); });

// A UDP echo on loopback, on its own thread, for one datagram.
class UdpEcho {
 public:
  UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    thread_ = std::thread([this] {
      char buffer[2048];
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t got =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got > 0) ::sendto(fd_, buffer, got, 0, reinterpret_cast<sockaddr*>(&from), length);
    });
  }
  ~UdpEcho() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a recvfrom still waiting
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return testing::localPort(fd_); }

 private:
  int fd_;
  std::thread thread_;
};

struct UdpCase {
  const char* name;
  const char* flow;
  bool toPort443;       // else to the echo
  const char* refusal;  // empty: the datagram goes out as plain VLESS UDP, without the flow
};
void PrintTo(const UdpCase& c, std::ostream* out) {
  *out << c.name;
}

class VisionUdpTest : public VisionEngineTest, public ::testing::WithParamInterface<UdpCase> {};

TEST_P(VisionUdpTest, UdpTravelsWithoutTheFlowAndPort443OnlyWhenAllowed) {
  const UdpCase& c = GetParam();
  RelayedPeer relay(dir_, relayProgram(), true);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  UdpEcho echo;
  asio::io_context io;
  Log log(LogLevel::warning, "");
  OutboundContext context{io, log, [](const std::string&, ResolveHandler handler) {
                            handler(asio::error::host_not_found, {});
                          }};
  VlessOutboundSettings settings;
  settings.serverAddress = "127.0.0.1";
  settings.serverPort = relay.port();
  settings.userId = *parseUuid(kUuid);
  settings.flow = c.flow;
  settings.stream.security = "tls";
  settings.stream.tls = TlsSettings{kServerName, {}, ""};
  auto outbound = makeVlessOutbound(settings, context);
  const Destination target{"127.0.0.1", c.toPort443 ? uint16_t{443} : echo.port()};
  PacketChannelPtr channel;
  std::string reason;
  std::string echoed;
  bool connected = false;
  outbound->connectPacket(
      target, [&](const std::error_code& error, const std::string& why, PacketChannelPtr opened) {
        connected = true;
        reason = error ? why : "";
        channel = std::move(opened);
        if (!channel) return;
        channel->start([&](const std::error_code& receiveError, std::span<const uint8_t> datagram) {
          if (!receiveError) echoed.assign(datagram.begin(), datagram.end());
        });
        const std::string datagram = "over vless udp";
        channel->send({reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()});
      });
  ASSERT_TRUE(testing::runUntil(
      io, [&] { return connected; }, 20s));
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(channel) << reason;
    // The server logs the request once it arrived: wait for it (bounded), then compare.
    const std::string request = "request command 2 flow ''";
    testing::runUntil(
        io, [&] { return relay.logs().find(request) != std::string::npos; }, 20s);
    EXPECT_NE(relay.logs().find(request), std::string::npos) << relay.logs();
    if (!c.toPort443) {
      ASSERT_TRUE(testing::runUntil(
          io, [&] { return !echoed.empty(); }, 20s))
          << relay.logs();
      EXPECT_EQ(echoed, "over vless udp");
    }
  } else {
    EXPECT_FALSE(channel);
    EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
  }
  if (channel) channel->close();
  channel.reset();
  testing::drain(io);
  EXPECT_EQ(relay.logs().find("refused"), std::string::npos) << relay.logs();
}

INSTANTIATE_TEST_SUITE_P(
    Flows, VisionUdpTest,
    ::testing::Values(UdpCase{"visionEcho", kVisionFlow, false, ""},
                      UdpCase{"vision443", kVisionFlow, true,
                              "UDP to port 443 is refused under flow \"xtls-rprx-vision\""},
                      UdpCase{"visionUdp443", kVisionFlowUdp443, true, ""}),
    [](const auto& param) { return std::string(param.param.name); });

struct MisbehaviourCase {
  const char* name;
  const char* answer;  // the server's --answer
  const char* reason;  // in the engine's log
};
void PrintTo(const MisbehaviourCase& c, std::ostream* out) {
  *out << c.name;
}

class VisionMisbehavingServerTest : public VisionEngineTest,
                                    public ::testing::WithParamInterface<MisbehaviourCase> {};

// The server misbehaves in its first and third sessions and behaves in the second and fourth:
// the broken ones fail with the reason, the others arrive whole, and a broken session leaves no
// descriptor open in the engine.
TEST_P(VisionMisbehavingServerTest, EndsThatSessionOnly) {
  const MisbehaviourCase& c = GetParam();
  RelayedPeer relay(dir_, relayProgram(), true, {"--answer", c.answer});
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port());
  ASSERT_TRUE(engineProcess) << engineLog();
  const std::string body = randomBody(64 * 1024);
  HttpBodyServer http(body);
  // The engine releases a session's sockets once both ends are closed: wait for it, bounded.
  auto settleAt = [&](size_t limit) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (descriptorsOf(engineProcess->pid()) > limit &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return descriptorsOf(engineProcess->pid());
  };
  const size_t atStart = descriptorsOf(engineProcess->pid());
  size_t baseline = 0;
  for (int round = 0; round < 2; ++round) {
    const auto broken = fetchThroughSocks(socksPort_, http.port());
    ASSERT_TRUE(broken) << "the session did not end\n" << engineLog();
    EXPECT_FALSE(testing::httpBody(*broken) == body) << "a broken session delivered the body";
    const auto good = fetchThroughSocks(socksPort_, http.port());
    ASSERT_TRUE(good) << engineLog() << relay.logs();
    const auto received = testing::httpBody(*good);
    ASSERT_TRUE(received) << engineLog() << relay.logs();
    EXPECT_TRUE(*received == body);
    // The first round settles the engine's own start (the probe of its port); the second
    // must come back to that.
    if (round == 0) baseline = settleAt(atStart);
  }
  EXPECT_TRUE(engineProcess->running());
  EXPECT_EQ(settleAt(baseline), baseline);
  const std::string log = engineLog();
  EXPECT_NE(log.find(std::string(kVisionBadFraming) + c.reason), std::string::npos) << log;
  EXPECT_EQ(countOf(log, kVisionBadFraming), 2u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, VisionMisbehavingServerTest,
    ::testing::Values(
        MisbehaviourCase{"noFraming", "plain", "the first frame does not start with the user id"},
        MisbehaviourCase{"unknownCommand", "bad-command", "unknown frame command 7"},
        MisbehaviourCase{"frameCutShort", "cut-frame", "the connection ended inside a frame"},
        MisbehaviourCase{"protectedAfterDirect", "protected-after-direct",
                         "protected bytes follow the frame that starts the direct copy"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace engine::peers
