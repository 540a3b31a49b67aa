// The gRPC transport against an independent peer: a relay built on Debian's gRPC C++ library
// (peers/grpc_relay_server.cpp) in front of v2ray's VLESS inbound on tcp. Files go byte-exact
// through vantorq-engine's SOCKS inbound, several sessions at once; a stalling relay and one that
// ends its calls mid-stream end the sessions without hanging; hostile HTTP/2 peers end their
// session with an error while another session on the same event loop runs on.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "peer_support.h"

namespace engine::peers {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpBodyServer;
using TempDir = platform::testing::TemporaryDirectory;

constexpr const char* kServerName = "grpc.test";
constexpr const char* kService = "vantorq.test.Tunnel";

std::string grpcStreamSettings(bool tls, bool multi) {
  std::string stream =
      "{\"network\":\"grpc\",\"sockopt\":{\"tcpKeepAliveIdle\":20,\"tcpKeepAliveInterval\":10},"
      "\"grpcSettings\":{\"serviceName\":\"" +
      std::string(kService) + "\",\"multiMode\":" + (multi ? "true" : "false") + "}";
  if (tls) {
    stream += ",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"" +
              std::string(kServerName) +
              "\",\"fingerprint\":\"chrome\",\"alpn\":[\"h2\",\"http/1.1\"]}";
  }
  return stream + "}";
}

struct Case {
  const char* name;
  bool tls;
  bool multi;
};
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class GrpcEngineTest : public EngineAgainstPeer, public ::testing::WithParamInterface<Case> {
 protected:
  GrpcEngineTest() : EngineAgainstPeer(kServerName) {}
};

TEST_P(GrpcEngineTest, SeveralFilesAtOnceArriveIntact) {
  const Case& c = GetParam();
  RelayedPeer relay(dir_, {VANTORQ_GRPC_RELAY}, c.tls);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port(), grpcStreamSettings(c.tls, c.multi));
  ASSERT_TRUE(engineProcess) << engineLog();
  const std::string body = randomBody(700 * 1024);
  HttpBodyServer http(body);
  constexpr int kSessions = 4;
  expectBodiesAtOnce(socksPort_, http.port(), body, kSessions,
                     [&] { return engineLog() + relay.logs(); });
  EXPECT_EQ(http.served(), kSessions);
  // Sessions of one outbound share its HTTP/2 connection, also when they start together.
  const std::string log = relay.logs();
  EXPECT_EQ(connectionsInLog(log).size(), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, GrpcEngineTest,
                         ::testing::Values(Case{"h2c", false, false}, Case{"tls", true, false},
                                           Case{"tlsMulti", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// gRPC under REALITY: our REALITY server (agreeing on h2) in front of the relay; the calls of
// several sessions share one HTTP/2 connection inside one REALITY connection.
class GrpcRealityTest : public GrpcEngineTest {};

TEST_F(GrpcRealityTest, SeveralFilesAtOnceArriveIntact) {
  RelayedPeer relay(dir_, {VANTORQ_GRPC_RELAY}, false);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  const KeyPair keys = newKeyPair();
  RealityFront front(dir_, relay.port(), keys, "c0ffee", {"h2"});
  ASSERT_TRUE(front.ready()) << front.log();
  const std::string grpc = "\"grpcSettings\":{\"serviceName\":\"" + std::string(kService) + "\"}";
  auto engineProcess =
      startEngine(front.port(), realityStreamSettings("grpc", grpc, kServerName, keys, "c0ffee"));
  ASSERT_TRUE(engineProcess) << engineLog();
  const std::string body = randomBody(300 * 1024);
  HttpBodyServer http(body);
  constexpr int kSessions = 3;
  expectBodiesAtOnce(socksPort_, http.port(), body, kSessions,
                     [&] { return engineLog() + front.log() + relay.logs(); });
  const std::string frontLog = front.log();
  EXPECT_EQ(countOf(frontLog, "reality: handshake done"), 1u) << frontLog;
  EXPECT_EQ(connectionsInLog(relay.logs()).size(), 1u) << relay.logs();
}

class GrpcMisbehavingRelayTest : public GrpcEngineTest {};

// A relay that accepts calls and never answers: the session ends by the idle policy, the engine
// goes on serving.
TEST_F(GrpcMisbehavingRelayTest, StallingServerEndsTheSessionOnIdle) {
  RelayedPeer relay(dir_, {VANTORQ_GRPC_RELAY}, false, {"--stall"});
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port(), grpcStreamSettings(false, false), 2);
  ASSERT_TRUE(engineProcess);
  HttpBodyServer http(randomBody(1024));
  const auto response = fetchThroughSocks(socksPort_, http.port(), 30s);
  ASSERT_TRUE(response) << "the session did not end\n" << engineLog();
  EXPECT_TRUE(response->empty());
  EXPECT_EQ(http.served(), 0);
  EXPECT_TRUE(engineProcess->running());
}

// A server that accepts and never answers TLS: the session's shared HTTP/2 dial (gRPC's, and
// XHTTP's when it offers h2) is its only pending work, and closing the engine ends it at once
// instead of draining until the dial's deadline.
TEST_F(GrpcMisbehavingRelayTest, ClosingTheEngineEndsASharedDialNobodyAnswers) {
  const std::string xhttp =
      std::string(
          "{\"network\":\"xhttp\",\"xhttpSettings\":{\"path\":\"/x\",\"mode\":"
          "\"stream-one\"},\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"") +
      kServerName + "\",\"alpn\":[\"h2\"]}}";
  const std::pair<const char*, std::string> rows[] = {{"grpc", grpcStreamSettings(true, false)},
                                                      {"xhttp over h2", xhttp}};
  for (const auto& [name, stream] : rows) {
    const int silent = testing::listenLoopback();  // the kernel accepts; nobody reads
    auto engineProcess = startEngine(testing::localPort(silent), stream);
    ASSERT_TRUE(engineProcess) << name << "\n" << engineLog();
    auto client = testing::LoopbackSocket::connect(socksPort_, 5s);
    ASSERT_TRUE(client) << name;
    // Greeting and CONNECT 127.0.0.1:80 at once; the reply never comes.
    ASSERT_TRUE(client->sendAll(
        std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13), 5s));
    pollfd queued{silent, POLLIN, 0};  // the dial's TCP connection waits in the accept queue
    ASSERT_EQ(::poll(&queued, 1, 10000), 1) << name << "\n" << engineLog();
    engineProcess->stop();
    EXPECT_EQ(engineLog().find("operations still pending at close"), std::string::npos)
        << name << "\n"
        << engineLog();
    ::close(silent);
  }
}

// Calls that end with an error status after 100 KB: the client sees the connection end before
// the whole body, and a later session still gets its answer up to the same point.
TEST_F(GrpcMisbehavingRelayTest, ServerClosingMidStreamEndsTheSession) {
  RelayedPeer relay(dir_, {VANTORQ_GRPC_RELAY}, true, {"--fail-after", "100000"});
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port(), grpcStreamSettings(true, false));
  ASSERT_TRUE(engineProcess);
  const std::string body = randomBody(700 * 1024);
  HttpBodyServer http(body);
  for (int round = 0; round < 2; ++round) {
    const auto response = fetchThroughSocks(socksPort_, http.port(), 30s);
    ASSERT_TRUE(response) << "the session did not end\n" << engineLog();
    EXPECT_GE(response->size(), 100000u);
    EXPECT_LT(response->size(), body.size());
  }
  EXPECT_NE(engineLog().find("status 14"), std::string::npos) << engineLog();
}

// --- hostile HTTP/2 peers -----------------------------------------------------------------------

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out;
  const size_t length = payload.size();
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(stream >> 24 & 0x7f);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  return out + payload;
}

// HPACK: a literal header field with a new name, never indexed (RFC 7541 6.2.3).
std::string literal(const std::string& name, const std::string& value) {
  auto length = [](size_t size) {
    std::string out;
    if (size < 127) return std::string(1, static_cast<char>(size));
    out += static_cast<char>(127);
    size -= 127;
    while (size >= 128) {
      out += static_cast<char>(size % 128 + 128);
      size /= 128;
    }
    return out + static_cast<char>(size);
  };
  return std::string(1, '\x10') + length(name.size()) + name + length(value.size()) + value;
}

constexpr uint8_t kData = 0, kHeaders = 1, kSettings = 4, kContinuation = 9;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

std::string grpcHead() {
  return "\x88" + literal("content-type", "application/grpc");  // :status 200 is static entry 8
}

struct Hostile {
  const char* name;
  std::string script;  // what the server sends after the client's first request
  bool endless;        // then keeps sending CONTINUATION frames until the client goes
  const char* logged;  // what the engine's log must say about it
  int pingIdle = 0;    // the client's idle_timeout (health_check_timeout 1 s); 0: no pings
};
void PrintTo(const Hostile& c, std::ostream* out) {
  *out << c.name;
}

// Answers every connection with the case's frames, on its own thread.
class HostileServer {
 public:
  explicit HostileServer(Hostile behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = testing::listeningSocket();
    port_ = testing::localPort(listener_.fd());
    thread_ = std::thread([this] { run(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd entry{listener_.fd(), POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      testing::LoopbackSocket client(
          ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client.valid()) continue;
      // The client's preface, SETTINGS and first HEADERS arrive together or nearly so.
      char buffer[4096];
      if (client.receiveSome(buffer, sizeof buffer, 5s) <= 0) continue;
      client.sendAll(frame(kSettings, 0, 0, "") + behaviour_.script, 5s);
      while (behaviour_.endless && !stop_) {
        if (!client.sendAll(frame(kContinuation, 0, 1, literal("x-more", std::string(4000, 'a'))),
                            2s)) {
          break;
        }
      }
      // Hold the connection until the client closes it.
      while (!stop_ && client.receiveSome(buffer, sizeof buffer, 100ms) != 0) {
      }
    }
  }

  Hostile behaviour_;
  testing::Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class GrpcHostilePeerTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(GrpcHostilePeerTest, EndsItsSessionWhileAnotherRunsOn) {
  TempDir dir;
  RelayedPeer relay(dir, {VANTORQ_GRPC_RELAY}, false);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  HostileServer hostile(GetParam());
  const std::string body = randomBody(2 << 20);
  HttpBodyServer http(body);
  const size_t descriptorsBefore = platform::testing::descriptorCount();
  {
    asio::io_context io;
    Log log(LogLevel::warning, dir.file("engine.log").string());
    OutboundContext context{io, log, [](const std::string&, ResolveHandler handler) {
                              handler(asio::error::host_not_found, {});
                            }};
    auto settingsFor = [](uint16_t port) {
      VlessOutboundSettings s;
      s.serverAddress = "127.0.0.1";
      s.serverPort = port;
      s.userId = *parseUuid(kUuid);
      s.stream.network = "grpc";
      s.stream.grpc = GrpcSettings{};
      s.stream.grpc->serviceName = kService;
      return s;
    };
    {
      auto good = makeVlessOutbound(settingsFor(relay.port()), context);
      VlessOutboundSettings badSettings = settingsFor(hostile.port());
      badSettings.stream.grpc->idleTimeoutSeconds = GetParam().pingIdle;
      badSettings.stream.grpc->healthCheckTimeoutSeconds = 1;
      auto bad = makeVlessOutbound(badSettings, context);
      Session healthy, victim;
      healthy.start(*good, http.port());
      victim.start(*bad, http.port());
      ASSERT_TRUE(testing::runUntil(
          io, [&] { return victim.done; }, 20s))
          << "the hostile peer's session did not end";
      EXPECT_NE(victim.ended, asio::error::eof) << victim.ended.message();
      EXPECT_TRUE(victim.response.empty());
      EXPECT_NE(fileText(dir.file("engine.log")).find(GetParam().logged), std::string::npos)
          << fileText(dir.file("engine.log"));
      ASSERT_TRUE(testing::runUntil(
          io, [&] { return healthy.done; }, 60s))
          << relay.logs();
      EXPECT_EQ(healthy.ended, asio::error::eof) << healthy.ended.message();
      const auto received = testing::httpBody(healthy.response);
      ASSERT_TRUE(received) << healthy.response.size() << " bytes";
      EXPECT_TRUE(*received == body);
      if (healthy.stream) healthy.stream->close();
      if (victim.stream) victim.stream->close();
    }
    testing::drain(io);
  }
  // The servers close their side of the connections on their own threads: wait for that.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::testing::descriptorCount() != descriptorsBefore &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(platform::testing::descriptorCount(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, GrpcHostilePeerTest,
    ::testing::Values(
        Hostile{"messageOf4GiB",
                frame(kHeaders, kEndHeaders, 1, grpcHead()) +
                    frame(kData, 0, 1, std::string("\0\xff\xff\xff\xff", 5) + "abc"),
                false, "a gRPC message of 4294967295 bytes, over the limit"},
        Hostile{"dataOnStreamZero", frame(kData, 0, 0, "junk"), false,
                "HTTP/2 connection ended: PROTOCOL_ERROR"},
        Hostile{"garbageFrameHeader", std::string(64, '\xff'), false, "HTTP/2 connection ended"},
        Hostile{"endlessHeaderBlock",
                frame(kHeaders, 0, 1, grpcHead() + literal("x-more", std::string(4000, 'a'))), true,
                "Too many CONTINUATION frames"},
        Hostile{"errorStatus",
                frame(kHeaders, kEndHeaders | kEndStream, 1,
                      grpcHead() + literal("grpc-status", "13") + literal("grpc-message", "boom")),
                false, "the gRPC call failed with status 13: boom"},
        // Answers the call's head, then never a frame again, PING acknowledgements included.
        Hostile{"silentAfterHead", frame(kHeaders, kEndHeaders, 1, grpcHead()), false,
                "the server did not answer a keep-alive PING within 1 s", 1},
        Hostile{"notGrpc",
                frame(kHeaders, kEndHeaders, 1, "\x88" + literal("content-type", "text/html")),
                false, "the server's answer is not gRPC (content-type text/html)"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace engine::peers
