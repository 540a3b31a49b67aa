// Our VLESS outbound against Debian's v2ray as a black-box server, over tcp, tls and ws, all on
// loopback: fetch a random body from a local HTTP server through v2ray and compare the bytes.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/outbound.h"
#include "event_loop.h"
#include "test_support.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpBodyServer;
using TempDir = platform::testing::TemporaryDirectory;

constexpr const char* kUuid = "9b2f4e4a-3c1d-4e8f-a6b7-1f0e2d3c4b5a";
constexpr const char* kServerName = "vless.test";
constexpr const char* kWsPath = "/tunnel";

std::string randomBody(size_t size) {
  std::string body(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(body.data()), static_cast<int>(size));
  return body;
}

struct Case {
  const char* name;
  const char* network;
  bool tls;
  const char* serverAddress;  // what our outbound dials (resolved by the test's resolver)
  const char* target;         // the destination inside VLESS: IP literal or domain
};

// The case's name in test listings, instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// A policy whose handshake time-out (1 s) is short and whose idle time-out (60 s) is not.
const nlohmann::json kShortHandshake = {{"levels", {{"0", {{"handshake", 1}, {"connIdle", 60}}}}}};

// The engine tool running `document` from `dir`, once its SOCKS inbound on `socksPort` listens;
// null when it did not start.
std::unique_ptr<ChildProcess> startEngineTool(const TempDir& dir, const nlohmann::json& document,
                                              uint16_t socksPort) {
  testing::writeFile(dir.file("engine.json"), document.dump());
  auto process = std::make_unique<ChildProcess>(
      std::vector<std::string>{VANTORQ_ENGINE_TOOL, "run", "-c", dir.file("engine.json").string()},
      std::vector<std::string>{}, dir.file("engine.log"));
  if (!testing::waitForPort(socksPort, 10s, process.get())) return nullptr;
  return process;
}

// One v2ray server per case, with the test's own authority for TLS.
class V2rayPeerTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    ASSERT_TRUE(testing::makeTestPki(dir_.path(), kServerName)) << "openssl failed";
    ::setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
    port_ = testing::freeLoopbackPort();
    ASSERT_NE(port_, 0);
    testing::writeFile(
        dir_.file("server.json"),
        testing::v2rayServerConfig(
            port_, kUuid, c.network, kWsPath,
            c.tls ? std::optional<std::filesystem::path>(dir_.path()) : std::nullopt));
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"v2ray", "-config", dir_.file("server.json").string()},
        std::vector<std::string>{}, dir_.file("v2ray-server.log"));
    ASSERT_TRUE(server_->started());
    ASSERT_TRUE(testing::waitForPort(port_, 10s, server_.get())) << serverLog();
  }

  std::string serverLog() const { return testing::fileText(dir_.file("v2ray-server.log")); }

  VlessOutboundSettings settings() const {
    const Case& c = GetParam();
    VlessOutboundSettings s;
    s.serverAddress = c.serverAddress;
    s.serverPort = port_;
    s.userId = *parseUuid(kUuid);
    s.stream.network = c.network;
    s.stream.keepAlive = {20, 10};
    if (c.tls) {
      s.stream.security = "tls";
      s.stream.tls = TlsSettings{kServerName, {"h2", "http/1.1"}, "chrome"};
    }
    if (std::string(c.network) == "ws") s.stream.ws = WebSocketSettings{kWsPath, kServerName};
    return s;
  }

  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// Drives the outbound on its own event loop: connect, send one request, read to the end.
struct Fetch {
  std::string response;
  std::string failure;
  bool finished = false;
};

// With `halfClose`, the sending side is shut down after the request, as a relay does when its
// client half-closes; the answer must still arrive in full.
Fetch fetchThroughOutbound(const VlessOutboundSettings& settings, const Destination& target,
                           bool halfClose = false) {
  asio::io_context io;
  Log log(LogLevel::warning, "");
  OutboundContext context{io, log, [](const std::string& name, ResolveHandler handler) {
                            if (name == kServerName || name == "localhost") {
                              handler({}, {asio::ip::make_address("127.0.0.1")});
                            } else {
                              handler(asio::error::host_not_found, {});
                            }
                          }};
  auto outbound = makeVlessOutbound(settings, context);
  Fetch fetch;
  StreamPtr stream;
  const std::string request =
      "GET /body HTTP/1.1\r\nHost: " + target.address + "\r\nConnection: close\r\n\r\n";
  std::vector<char> buffer(32 * 1024);
  std::function<void()> readMore = [&] {
    stream->asyncReadSome(asio::buffer(buffer), [&](const std::error_code& error, size_t bytes) {
      if (error == asio::error::eof) {
        fetch.finished = true;
        return;
      }
      if (error) {
        fetch.failure = "read: " + error.message();
        return;
      }
      fetch.response.append(buffer.data(), bytes);
      readMore();
    });
  };
  outbound->connect(
      target, [&](const std::error_code& error, const std::string& reason, StreamPtr connected) {
        if (error) {
          fetch.failure = "connect: " + reason;
          return;
        }
        stream = std::move(connected);
        stream->asyncWrite(asio::buffer(request), [&](const std::error_code& writeError, size_t) {
          if (writeError) {
            fetch.failure = "write: " + writeError.message();
            return;
          }
          if (halfClose) stream->shutdownSend();
          readMore();
        });
      });
  io.run_for(30s);
  if (stream) stream->close();
  testing::drain(io);  // the cancelled handlers run while everything they use still exists
  return fetch;
}

TEST_P(V2rayPeerTest, FetchesBodyIntact) {
  const std::string body = randomBody(700 * 1024);
  HttpBodyServer http(body);
  const Fetch fetch = fetchThroughOutbound(settings(), {GetParam().target, http.port()});
  ASSERT_TRUE(fetch.finished) << fetch.failure << "\n" << serverLog();
  const auto received = testing::httpBody(fetch.response);
  ASSERT_TRUE(received) << "response of " << fetch.response.size() << " bytes is not the body";
  EXPECT_TRUE(*received == body) << "body differs";
}

TEST_P(V2rayPeerTest, AnswerArrivesAfterHalfClose) {
  const std::string body = randomBody(300 * 1024);
  HttpBodyServer http(body);
  const Fetch fetch = fetchThroughOutbound(settings(), {GetParam().target, http.port()}, true);
  ASSERT_TRUE(fetch.finished) << fetch.failure << "\n" << serverLog();
  const auto received = testing::httpBody(fetch.response);
  ASSERT_TRUE(received) << "response of " << fetch.response.size() << " bytes is not the body";
  EXPECT_TRUE(*received == body) << "body differs";
}

TEST_P(V2rayPeerTest, WrongUserIsRefused) {
  HttpBodyServer http(randomBody(1024));
  VlessOutboundSettings s = settings();
  s.userId[0] ^= 0xff;
  const Fetch fetch = fetchThroughOutbound(s, {"127.0.0.1", http.port()});
  EXPECT_TRUE(fetch.response.empty());
  EXPECT_EQ(http.served(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, V2rayPeerTest,
    ::testing::Values(Case{"tcp", "tcp", false, "127.0.0.1", "127.0.0.1"},
                      Case{"tcpDomainTarget", "tcp", false, "127.0.0.1", "localhost"},
                      Case{"tls", "tcp", true, "127.0.0.1", "127.0.0.1"},
                      Case{"ws", "ws", false, "127.0.0.1", "127.0.0.1"},
                      Case{"wsTlsNamedServer", "ws", true, kServerName, "127.0.0.1"}),
    caseName);

// The same fetch through the engine tool: SOCKS inbound -> VLESS -> v2ray -> HTTP server.
class EngineToolTest : public V2rayPeerTest {
 protected:
  // The engine's document towards this case's v2ray, its SOCKS inbound on `socksPort`.
  nlohmann::json engineDocument(uint16_t socksPort) const {
    const Case& c = GetParam();
    return nlohmann::json::parse(testing::engineSocksToVlessConfig(
        socksPort, port_, kUuid, c.network, kWsPath, c.tls ? kServerName : ""));
  }

  // Runs the engine with `document` and fetches `body` from `http` through it, intact.
  void expectFetchThroughEngine(const nlohmann::json& document, uint16_t socksPort,
                                const HttpBodyServer& http, const std::string& body) {
    const auto engineProcess = startEngineTool(dir_, document, socksPort);
    ASSERT_TRUE(engineProcess);
    auto socket = testing::LoopbackSocket::connect(socksPort, 5s);
    ASSERT_TRUE(socket);
    ASSERT_TRUE(testing::socks5Connect(*socket, GetParam().target, http.port(), 10s));
    ASSERT_TRUE(socket->sendAll(
        std::string("GET /body HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 5s));
    const auto response = socket->receiveAll(2 << 20, 30s);
    ASSERT_TRUE(response) << serverLog();
    const auto received = testing::httpBody(*response);
    ASSERT_TRUE(received) << "response of " << response->size() << " bytes is not the body";
    EXPECT_TRUE(*received == body) << "body differs";
  }
};

TEST_P(EngineToolTest, FetchesBodyThroughSocksInbound) {
  const std::string body = randomBody(700 * 1024);
  HttpBodyServer http(body);
  const uint16_t socksPort = testing::freeLoopbackPort();
  expectFetchThroughEngine(engineDocument(socksPort), socksPort, http, body);
}

// The handshake time-out bounds reaching the server, not the site's first answer: v2ray sends its
// VLESS response only with the site's first bytes, so a slow site (a long poll) must outlive it.
TEST_P(EngineToolTest, SiteSlowerThanTheHandshakeTimeOutIsServed) {
  const std::string body = randomBody(64 * 1024);
  HttpBodyServer http(body, 2500ms);
  const uint16_t socksPort = testing::freeLoopbackPort();
  auto document = engineDocument(socksPort);
  document["policy"] = kShortHandshake;
  expectFetchThroughEngine(document, socksPort, http, body);
}

// A server that accepts and says nothing: where the transport has a handshake of its own (TLS, the
// WebSocket upgrade), the client gets a refusal at the handshake time-out, and the log says why.
TEST(SilentServer, EndsAtTheHandshakeTimeOutWhereTheTransportHasAHandshake) {
  struct Row {
    const char* name;
    const char* network;
    const char* tlsServerName;
  };
  const Row rows[] = {
      {"tls", "tcp", kServerName}, {"ws", "ws", ""}, {"ws over tls", "ws", kServerName}};
  const int silent = testing::listenLoopback();  // the kernel accepts; nobody ever answers
  TempDir dir;
  for (const Row& row : rows) {
    const uint16_t socksPort = testing::freeLoopbackPort();
    auto document = nlohmann::json::parse(testing::engineSocksToVlessConfig(
        socksPort, testing::localPort(silent), kUuid, row.network, kWsPath, row.tlsServerName));
    document["policy"] = kShortHandshake;
    const auto engineProcess = startEngineTool(dir, document, socksPort);
    ASSERT_TRUE(engineProcess) << row.name;
    auto socket = testing::LoopbackSocket::connect(socksPort, 5s);
    ASSERT_TRUE(socket) << row.name;
    EXPECT_FALSE(testing::socks5Connect(*socket, "127.0.0.1", 80, 30s)) << row.name;
    EXPECT_TRUE(platform::testing::eventually(
        [&] {
          return testing::fileText(dir.file("engine.log"))
                     .find("no connection within the handshake time-out of 1 s") !=
                 std::string::npos;
        },
        10s))
        << row.name;
  }
  ::close(silent);
}

INSTANTIATE_TEST_SUITE_P(Transports, EngineToolTest,
                         ::testing::Values(Case{"tcp", "tcp", false, "127.0.0.1", "127.0.0.1"},
                                           Case{"tls", "tcp", true, "127.0.0.1", "localhost"},
                                           Case{"ws", "ws", false, "127.0.0.1", "127.0.0.1"}),
                         caseName);

}  // namespace
}  // namespace engine
