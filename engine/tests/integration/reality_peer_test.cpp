// REALITY through vantorq-engine against our REALITY server (peers/reality_server.py, written from
// the protocol's public description on Python's ssl and cryptography) in front of v2ray's VLESS
// inbound, with an ordinary TLS site (the same script) as the server name's real owner. Files
// cross byte-exact; a client the server does not recognise, a plain site and a server with a wrong
// temporary certificate never see a VLESS byte, and the log says why.
#include <gtest/gtest.h>

#include <future>

#include "peer_support.h"
#include "transport/reality.h"

namespace engine::peers {
namespace {

using testing::HttpBodyServer;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with Debian's cryptography
constexpr const char* kServerName = "reality.test";
constexpr const char* kShortId = "0123456789abcdef";
constexpr const char* kSpiderPath = "/spider/page";

std::string realityStream(const std::string& publicKey, const std::string& shortId,
                          const std::string& network = "tcp") {
  const std::string grpc = network == "grpc" ? ",\"grpcSettings\":{\"serviceName\":\"t\"}" : "";
  return "{\"network\":\"" + network + "\"" + grpc +
         ",\"security\":\"reality\",\"realitySettings\":{"
         "\"serverName\":\"" +
         kServerName + "\",\"fingerprint\":\"chrome\",\"publicKey\":\"" + publicKey +
         "\",\"shortId\":\"" + shortId + "\",\"spiderX\":\"" + kSpiderPath + "\"}}";
}

std::string uuidBytes() {
  const auto uuid = parseUuid(kUuid);
  return uuid ? std::string(uuid->begin(), uuid->end()) : std::string();
}

class RealityEngineTest : public EngineAgainstPeer {
 protected:
  RealityEngineTest() : EngineAgainstPeer(kServerName) {}
  void SetUp() override {
    EngineAgainstPeer::SetUp();
    if (HasFatalFailure()) return;
    sitePort_ = testing::freeLoopbackPort();
    site_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            kPython, VANTORQ_REALITY_SERVER, "site", "--port", std::to_string(sitePort_), "--cert",
            dir_.file("server.pem").string(), "--key", dir_.file("server.key").string(), "--record",
            dir_.file("site.received").string(), "--alpn", "h2", "--alpn", "http/1.1"},
        std::vector<std::string>{}, dir_.file("site.log"));
    ASSERT_TRUE(testing::waitForPort(sitePort_, 10s, site_.get()))
        << fileText(dir_.file("site.log"));
  }

  // Our REALITY server with `keys`, in front of v2ray, falling back to the site.
  std::unique_ptr<RelayedPeer> startServer(const KeyPair& keys, bool wrongCertificate = false) {
    // "=" keeps a key that starts with "-" from reading as an option.
    std::vector<std::string> behaviour = {"--dest",
                                          std::to_string(sitePort_),
                                          "--private-key=" + keys.privateKey,
                                          "--short-id",
                                          kShortId,
                                          "--server-name",
                                          kServerName,
                                          "--record",
                                          dir_.file("reality.received").string()};
    if (wrongCertificate) behaviour.push_back("--wrong-certificate");
    auto server = std::make_unique<RelayedPeer>(
        dir_, std::vector<std::string>{kPython, VANTORQ_REALITY_SERVER, "reality"}, false,
        behaviour);
    if (!server->ready()) {
      ADD_FAILURE() << server->logs();
      return nullptr;
    }
    return server;
  }

  std::string received(const char* file) const { return fileText(dir_.file(file)); }

  uint16_t sitePort_ = 0;
  std::unique_ptr<ChildProcess> site_;
};

TEST_F(RealityEngineTest, SeveralFilesAtOnceArriveIntact) {
  const KeyPair keys = newKeyPair();
  auto server = startServer(keys);
  ASSERT_TRUE(server);
  auto engineProcess = startEngine(server->port(), realityStream(keys.publicKey, kShortId));
  ASSERT_TRUE(engineProcess) << engineLog();
  const std::string body = randomBody(512 * 1024);
  HttpBodyServer http(body);
  constexpr int kSessions = 3;
  expectBodiesAtOnce(socksPort_, http.port(), body, kSessions,
                     [&] { return engineLog() + server->logs(); });
  EXPECT_EQ(http.served(), kSessions);
  const std::string logs = server->logs();
  EXPECT_NE(logs.find("short id " + std::string(kShortId) + " authentic"), std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("relaying to the site"), std::string::npos) << logs;
  EXPECT_EQ(received("site.received"), "");
}

// `vantorq-engine check` takes a REALITY link stage by stage: with the server's key it passes the
// REALITY stage and fetches through it; with another key it fails there and says what to check.
TEST_F(RealityEngineTest, CheckTakesARealityLinkApart) {
  const KeyPair keys = newKeyPair();
  auto server = startServer(keys);
  ASSERT_TRUE(server);
  HttpBodyServer http(randomBody(1024));
  struct Row {
    const char* name;
    std::string publicKey;
    int exit;
    std::vector<std::string> shown;
  };
  const Row rows[] = {
      {"the server's key",
       keys.publicKey,
       0,
       {"the server proved it holds the private key for reality.test", "first byte"}},
      {"another key", newKeyPair().publicKey, 1, {"REALITY", "FAILED", "check pbk= and sid="}},
  };
  for (const Row& row : rows) {
    const std::string link = "vless://" + std::string(kUuid) +
                             "@127.0.0.1:" + std::to_string(server->port()) +
                             "?type=tcp&security=reality&sni=" + kServerName +
                             "&pbk=" + row.publicKey + "&sid=" + kShortId + "&fp=chrome";
    const auto output = dir_.file("check.out");
    const int exit =
        testing::runProgram({VANTORQ_ENGINE_TOOL, "check", "--link", link,
                             "http://127.0.0.1:" + std::to_string(http.port()) + "/body"},
                            output, 60s);
    const std::string shown = fileText(output);
    EXPECT_EQ(exit, row.exit) << row.name << "\n" << shown << server->logs();
    for (const auto& text : row.shown) {
      EXPECT_NE(shown.find(text), std::string::npos) << row.name << ": " << text << "\n" << shown;
    }
  }
  EXPECT_EQ(http.served(), 1);
}

// How a client that must not get a tunnel meets which peer, and what each side must show.
struct Refusal {
  const char* name;
  enum Peer { kSiteDirectly, kRealityServer, kWrongCertificateServer } peer;
  bool wrongPublicKey;
  const char* shortId;
  const char* engineReason;  // in the engine's log
  const char* serverSaw;     // in our REALITY server's log
  bool siteGetsSpider;       // else the site hears nothing at all
  const char* network = "tcp";
};
void PrintTo(const Refusal& c, std::ostream* out) {
  *out << c.name;
}

class RealityRefusalTest : public RealityEngineTest,
                           public ::testing::WithParamInterface<Refusal> {};

TEST_P(RealityRefusalTest, NoVlessByteReachesAnUnverifiedPeer) {
  const Refusal& c = GetParam();
  const KeyPair serverKeys = newKeyPair();
  std::unique_ptr<RelayedPeer> server;
  uint16_t port = sitePort_;
  if (c.peer != Refusal::kSiteDirectly) {
    server = startServer(serverKeys, c.peer == Refusal::kWrongCertificateServer);
    ASSERT_TRUE(server);
    port = server->port();
  }
  const std::string clientKey = c.wrongPublicKey ? newKeyPair().publicKey : serverKeys.publicKey;
  auto engineProcess = startEngine(port, realityStream(clientKey, c.shortId, c.network));
  ASSERT_TRUE(engineProcess) << engineLog();
  HttpBodyServer http("never");
  // Twice: a failure leaves the engine serving the next connection the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto response = fetchThroughSocks(socksPort_, http.port(), 30s);
    EXPECT_FALSE(response && testing::httpBody(*response)) << *response;
  }
  EXPECT_TRUE(engineProcess->running());
  EXPECT_EQ(http.served(), 0);
  const std::string log = engineLog();
  size_t reasons = 0;
  for (size_t at = log.find(c.engineReason); at != std::string::npos;
       at = log.find(c.engineReason, at + 1)) {
    ++reasons;
  }
  EXPECT_EQ(reasons, 2u) << log;
  if (server) {
    EXPECT_NE(server->logs().find(c.serverSaw), std::string::npos) << server->logs();
  }
  const std::string vless = uuidBytes();
  ASSERT_EQ(vless.size(), 16u);
  const std::string site = received("site.received");
  const std::string reality = received("reality.received");
  EXPECT_EQ(site.find(vless), std::string::npos);
  EXPECT_EQ(reality.find(vless), std::string::npos);
  EXPECT_EQ(reality, "") << "bytes after a REALITY handshake the client had to refuse";
  if (c.siteGetsSpider) {
    // Exactly the browser-like requests, one per attempt.
    const std::string request = std::string("GET ") + kSpiderPath +
                                " HTTP/1.1\r\nHost: " + kServerName + "\r\nUser-Agent: Mozilla/5.0";
    EXPECT_EQ(site.find(request), 0u) << site;
    EXPECT_NE(site.find(request, 1), std::string::npos) << site;
  } else {
    EXPECT_EQ(site, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RealityRefusalTest,
    ::testing::Values(Refusal{"plainSite", Refusal::kSiteDirectly, false, kShortId,
                              "is not the REALITY server for this public key and short id", "",
                              true},
                      Refusal{"wrongPublicKey", Refusal::kRealityServer, true, kShortId,
                              "is not the REALITY server for this public key and short id",
                              "session id does not open", true},
                      Refusal{"unknownShortId", Refusal::kRealityServer, false, "abcd",
                              "is not the REALITY server for this public key and short id",
                              "unknown short id abcd000000000000", true},
                      Refusal{"wrongTemporaryCertificate", Refusal::kWrongCertificateServer, false,
                              kShortId, "its certificate is not bound to the shared key",
                              "short id 0123456789abcdef authentic", false},
                      // gRPC offers h2, which the site takes: the spider has nothing to ask.
                      Refusal{"siteSpeakingH2", Refusal::kSiteDirectly, false, kShortId,
                              "it agreed on h2, so no browser-like request was sent", "", false,
                              "grpc"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace engine::peers
