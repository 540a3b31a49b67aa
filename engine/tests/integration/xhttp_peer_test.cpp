// The XHTTP transport against an independent peer: a relay on the hypercorn HTTP server
// (peers/xhttp_relay_server.py, HTTP/1.1 and HTTP/2 over TLS) in front of v2ray's VLESS inbound
// on tcp. Every mode carries files byte-exact through vantorq-engine's SOCKS inbound, several
// sessions at once, with the padding and headers the extra settings ask for; a stalling server
// and one that drops the download mid-stream end their sessions; a response head that never
// ends fails its session while another runs on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "peer_support.h"

namespace engine::peers {
namespace {

using testing::HttpBodyServer;

constexpr const char* kServerName = "xhttp.test";
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with Debian's hypercorn

std::vector<std::string> relayProgram() {
  return {kPython,     VANTORQ_XHTTP_RELAY, "--path",           "/tunnel/x/",
          "--padding", "100-200",           "--require-header", "x-test: yes"};
}

// How a case talks: its mode, TLS and the ALPN it offers, and the HTTP version the server must
// have seen ("1.1" or "2").
struct Case {
  const char* name;
  const char* mode;
  bool tls;
  const char* alpn;
  const char* httpVersion;
};
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string xhttpStreamSettings(const Case& c) {
  // Small posts so that one request needs several of them, and the server must put them back
  // in order by their sequence numbers.
  std::string stream =
      std::string(
          "{\"network\":\"xhttp\",\"sockopt\":{\"tcpKeepAliveIdle\":20,"
          "\"tcpKeepAliveInterval\":10},\"xhttpSettings\":{\"path\":\"/tunnel/x\","
          "\"mode\":\"") +
      c.mode +
      "\",\"extra\":{\"headers\":{\"X-Test\":\"yes\"},\"xPaddingBytes\":\"100-200\","
      "\"scMaxEachPostBytes\":16,\"scMinPostsIntervalMs\":0}}";
  if (c.tls) {
    stream += std::string(",\"security\":\"tls\",\"tlsSettings\":{\"serverName\":\"") +
              kServerName + "\",\"alpn\":" + c.alpn + "}";
  }
  return stream + "}";
}

class XhttpEngineTest : public EngineAgainstPeer, public ::testing::WithParamInterface<Case> {
 protected:
  XhttpEngineTest() : EngineAgainstPeer(kServerName) {}
};

TEST_P(XhttpEngineTest, SeveralFilesAtOnceArriveIntact) {
  const Case& c = GetParam();
  RelayedPeer relay(dir_, relayProgram(), c.tls);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  auto engineProcess = startEngine(relay.port(), xhttpStreamSettings(c));
  ASSERT_TRUE(engineProcess) << engineLog();
  const std::string body = randomBody(400 * 1024);
  HttpBodyServer http(body);
  constexpr int kSessions = 3;
  expectBodiesAtOnce(socksPort_, http.port(), body, kSessions,
                     [&] { return engineLog() + relay.logs(); });
  EXPECT_EQ(http.served(), kSessions);
  // The server saw the mode's requests, in the expected HTTP version, and refused none.
  const std::string log = relay.logs();
  const std::string version = std::string(c.httpVersion) + " ";
  const std::string mode = c.mode;
  if (mode == "stream-one") {
    EXPECT_NE(log.find(version + "POST /tunnel/x/ from"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find(version + "GET /tunnel/x/"), std::string::npos) << log;
    // packet-up numbers its posts from 0; the session's id is the download's.
    const std::string upload = mode == "stream-up" ? "POST /tunnel/x/" : "/1 from";
    EXPECT_NE(log.find(upload), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("refused"), std::string::npos) << log;
  // Over HTTP/2 every request of every session shares one connection.
  if (std::string(c.httpVersion) == "2") {
    EXPECT_EQ(connectionsInLog(log).size(), 1u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, XhttpEngineTest,
    ::testing::Values(Case{"packetUpHttp1", "packet-up", false, "", "1.1"},
                      Case{"streamUpHttp1", "stream-up", false, "", "1.1"},
                      Case{"streamOneHttp1", "stream-one", false, "", "1.1"},
                      Case{"packetUpTlsHttp1", "packet-up", true, "[\"http/1.1\"]", "1.1"},
                      Case{"autoHttp2", "auto", true, "[\"h2\",\"http/1.1\"]", "2"},
                      Case{"streamUpHttp2", "stream-up", true, "[\"h2\",\"http/1.1\"]", "2"},
                      Case{"streamOneHttp2", "stream-one", true, "[\"h2\",\"http/1.1\"]", "2"}),
    [](const auto& param) { return std::string(param.param.name); });

// An origin that answers none of its connections until `count` are open, so that the sessions
// that reach it are all open in the engine at once.
class GatheringOrigin {
 public:
  explicit GatheringOrigin(int count) : listener_(testing::listenLoopback()) {
    port_ = testing::localPort(listener_);
    thread_ = std::thread([this, count] { serve(count); });
  }
  ~GatheringOrigin() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve(int count) {
    std::vector<int> accepted;
    while (static_cast<int>(accepted.size()) < count) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 60000) != 1 || (wait.revents & POLLIN) == 0) break;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      accepted.push_back(fd);
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    for (int fd : accepted) {
      // The request is read first: closing with it unread would reset the connection and lose
      // the answer.
      std::string head;
      char chunk[4096];
      pollfd readable{fd, POLLIN, 0};
      while (head.find("\r\n\r\n") == std::string::npos && ::poll(&readable, 1, 10000) == 1) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        head.append(chunk, static_cast<size_t>(n));
      }
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// xmux's maxConcurrency caps the requests on one HTTP/2 connection: three stream-one sessions
// open at once take one connection without a cap, two under a cap of 2, three under a cap of 1.
TEST_F(XhttpEngineTest, MaxConcurrencyCapsTheSessionsOnOneConnection) {
  struct Row {
    int maxConcurrency;  // 0: no cap
    size_t connections;
  };
  for (const Row row : {Row{0, 1}, Row{2, 2}, Row{1, 3}}) {
    SCOPED_TRACE("maxConcurrency " + std::to_string(row.maxConcurrency));
    // The rows share the test's directory, and the relay's log is appended to.
    const size_t logBefore = fileText(dir_.file("relay.log")).size();
    RelayedPeer relay(dir_, relayProgram(), true);
    ASSERT_TRUE(relay.ready()) << relay.logs();
    std::string stream = xhttpStreamSettings({"cap", "stream-one", true, "[\"h2\"]", "2"});
    if (row.maxConcurrency > 0) {
      const std::string extra = "\"extra\":{";
      stream.replace(
          stream.find(extra), extra.size(),
          extra + "\"xmux\":{\"maxConcurrency\":" + std::to_string(row.maxConcurrency) + "},");
    }
    auto engineProcess = startEngine(relay.port(), stream);
    ASSERT_TRUE(engineProcess) << engineLog();
    constexpr int kSessions = 3;
    GatheringOrigin origin(kSessions);
    for (const auto& response : fetchAtOnce(socksPort_, origin.port(), kSessions)) {
      ASSERT_TRUE(response) << engineLog() << relay.logs();
      EXPECT_NE(response->find("hello"), std::string::npos) << *response;
    }
    const std::string log = fileText(dir_.file("relay.log")).substr(logBefore);
    EXPECT_EQ(connectionsInLog(log).size(), row.connections) << log;
    // The pooled connections stay open between sessions; closing the engine closes them too,
    // rather than waiting on their reads until the loop is stopped.
    engineProcess.reset();
    EXPECT_EQ(engineLog().find("operations still pending at close"), std::string::npos)
        << engineLog();
  }
}

// XHTTP under REALITY ("auto" means stream-one there): our REALITY server in front of the relay,
// agreeing on HTTP/1.1 (a REALITY connection per request) or on h2 (one for all).
TEST_F(XhttpEngineTest, RealityCarriesFilesOverHttp1AndHttp2) {
  struct Row {
    const char* alpn;
    size_t realityConnections;
  };
  for (const Row row : {Row{"http/1.1", 3}, Row{"h2", 1}}) {
    SCOPED_TRACE(row.alpn);
    const size_t frontBefore = fileText(dir_.file("reality-front.log")).size();
    const size_t relayBefore = fileText(dir_.file("relay.log")).size();
    RelayedPeer relay(dir_, relayProgram(), false);
    ASSERT_TRUE(relay.ready()) << relay.logs();
    const KeyPair keys = newKeyPair();
    RealityFront front(dir_, relay.port(), keys, "", {row.alpn});
    ASSERT_TRUE(front.ready()) << front.log();
    const std::string xhttp =
        "\"xhttpSettings\":{\"path\":\"/tunnel/x\",\"mode\":\"auto\",\"extra\":{"
        "\"headers\":{\"X-Test\":\"yes\"},\"xPaddingBytes\":\"100-200\"}}";
    auto engineProcess =
        startEngine(front.port(), realityStreamSettings("xhttp", xhttp, kServerName, keys, ""));
    ASSERT_TRUE(engineProcess) << engineLog();
    const std::string body = randomBody(200 * 1024);
    HttpBodyServer http(body);
    constexpr int kSessions = 3;
    expectBodiesAtOnce(socksPort_, http.port(), body, kSessions,
                       [&] { return engineLog() + front.log() + relay.logs(); });
    const std::string frontLog = front.log().substr(frontBefore);
    EXPECT_EQ(countOf(frontLog, "reality: handshake done"), row.realityConnections) << frontLog;
    const std::string relayLog = fileText(dir_.file("relay.log")).substr(relayBefore);
    const std::string version = std::string(row.alpn) == "h2" ? "2" : "1.1";
    EXPECT_EQ(countOf(relayLog, version + " POST /tunnel/x/"), size_t{kSessions}) << relayLog;
  }
}

class XhttpMisbehavingRelayTest : public XhttpEngineTest {};

TEST_F(XhttpMisbehavingRelayTest, StallingServerEndsTheSessionOnIdle) {
  RelayedPeer relay(dir_, relayProgram(), true, {"--stall"});
  ASSERT_TRUE(relay.ready()) << relay.logs();
  const Case c{"stall", "stream-up", true, "[\"h2\"]", "2"};
  auto engineProcess = startEngine(relay.port(), xhttpStreamSettings(c), 2);
  ASSERT_TRUE(engineProcess);
  HttpBodyServer http(randomBody(1024));
  const auto response = fetchThroughSocks(socksPort_, http.port(), 30s);
  ASSERT_TRUE(response) << "the session did not end\n" << engineLog();
  EXPECT_TRUE(response->empty());
  EXPECT_TRUE(engineProcess->running());
}

TEST_F(XhttpMisbehavingRelayTest, ServerDroppingTheDownloadEndsTheSession) {
  RelayedPeer relay(dir_, relayProgram(), false, {"--close-after", "100000"});
  ASSERT_TRUE(relay.ready()) << relay.logs();
  const Case c{"drop", "packet-up", false, "", "1.1"};
  auto engineProcess = startEngine(relay.port(), xhttpStreamSettings(c));
  ASSERT_TRUE(engineProcess);
  const std::string body = randomBody(700 * 1024);
  HttpBodyServer http(body);
  for (int round = 0; round < 2; ++round) {
    const auto response = fetchThroughSocks(socksPort_, http.port(), 30s);
    ASSERT_TRUE(response) << "the session did not end\n" << engineLog();
    EXPECT_LT(response->size(), body.size());
  }
  EXPECT_TRUE(engineProcess->running());
}

// Answers every connection with a response head that never ends, on its own thread.
class EndlessHeadServer {
 public:
  EndlessHeadServer() {
    listener_ = testing::listeningSocket();
    port_ = testing::localPort(listener_.fd());
    thread_ = std::thread([this] { run(); });
  }
  ~EndlessHeadServer() {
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
      char buffer[4096];
      if (client.receiveSome(buffer, sizeof buffer, 5s) <= 0) continue;
      client.sendAll(std::string("HTTP/1.1 200 OK\r\n"), 2s);
      while (!stop_ && client.sendAll("X-More: " + std::string(1000, 'a') + "\r\n", 2s)) {
      }
    }
  }

  testing::Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(XhttpHostilePeerTest, NeverEndingResponseHeadEndsItsSessionWhileAnotherRunsOn) {
  TempDir dir;
  RelayedPeer relay(dir, relayProgram(), false);
  ASSERT_TRUE(relay.ready()) << relay.logs();
  EndlessHeadServer hostile;
  const std::string body = randomBody(1 << 20);
  HttpBodyServer http(body);
  asio::io_context io;
  Log log(LogLevel::warning, "");
  OutboundContext context{io, log, [](const std::string&, ResolveHandler handler) {
                            handler(asio::error::host_not_found, {});
                          }};
  auto settingsFor = [](uint16_t port) {
    VlessOutboundSettings s;
    s.serverAddress = "127.0.0.1";
    s.serverPort = port;
    s.userId = *parseUuid(kUuid);
    s.stream.network = "xhttp";
    s.stream.xhttp = XhttpSettings{};
    s.stream.xhttp->path = "/tunnel/x";
    s.stream.xhttp->mode = "packet-up";
    s.stream.xhttp->headers = {{"X-Test", "yes"}};
    s.stream.xhttp->paddingBytes = {100, 200};
    return s;
  };
  auto good = makeVlessOutbound(settingsFor(relay.port()), context);
  auto bad = makeVlessOutbound(settingsFor(hostile.port()), context);
  Session healthy, victim;
  healthy.start(*good, http.port());
  victim.start(*bad, http.port());
  ASSERT_TRUE(testing::runUntil(
      io, [&] { return victim.done; }, 20s))
      << "the hostile peer's session did not end";
  EXPECT_NE(victim.ended, asio::error::eof) << victim.ended.message();
  EXPECT_TRUE(victim.response.empty());
  ASSERT_TRUE(testing::runUntil(
      io, [&] { return healthy.done; }, 60s))
      << relay.logs();
  EXPECT_EQ(healthy.ended, asio::error::eof) << healthy.ended.message();
  const auto received = testing::httpBody(healthy.response);
  ASSERT_TRUE(received) << healthy.response.size() << " bytes";
  EXPECT_TRUE(*received == body);
  if (healthy.stream) healthy.stream->close();
  if (victim.stream) victim.stream->close();
  good.reset();
  bad.reset();
  testing::drain(io);
}

}  // namespace
}  // namespace engine::peers
