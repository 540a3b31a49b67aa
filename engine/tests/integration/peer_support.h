// What the tests of the engine's transports against independent peers share: a relay program
// in front of v2ray's VLESS inbound, the engine's document for a SOCKS inbound and one VLESS
// outbound, fetches through the engine tool, and a session driven on a test's own event loop.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/outbound.h"
#include "event_loop.h"
#include "test_support.h"
#include "transport/reality.h"

namespace engine::peers {

using namespace std::chrono_literals;
using testing::ChildProcess;
using TempDir = platform::testing::TemporaryDirectory;

inline constexpr const char* kUuid = "5d1c7a3e-2b4f-4e6a-8c9d-0e1f2a3b4c5d";

inline std::string randomBody(size_t size) {
  std::string body(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(body.data()), static_cast<int>(size));
  return body;
}

using testing::fileText;

// v2ray's VLESS inbound on tcp and a relay in front of it: `program` (its first words) started
// with --port, --relay, the certificate when `tls`, then `behaviour`.
class RelayedPeer {
 public:
  RelayedPeer(const TempDir& dir, std::vector<std::string> program, bool tls,
              std::vector<std::string> behaviour = {})
      : dir_(dir) {
    const auto ports = testing::freeLoopbackPorts(2);
    vlessPort_ = ports[0];
    port_ = ports[1];
    testing::writeFile(dir.file("v2ray.json"),
                       testing::v2rayServerConfig(vlessPort_, kUuid, "tcp", "", std::nullopt));
    v2ray_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"v2ray", "-config", dir.file("v2ray.json").string()},
        std::vector<std::string>{}, dir.file("v2ray.log"));
    std::vector<std::string> argv = std::move(program);
    argv.insert(argv.end(),
                {"--port", std::to_string(port_), "--relay", std::to_string(vlessPort_)});
    if (tls) {
      argv.insert(argv.end(), {"--cert", dir.file("server.pem").string(), "--key",
                               dir.file("server.key").string()});
    }
    argv.insert(argv.end(), behaviour.begin(), behaviour.end());
    relay_ =
        std::make_unique<ChildProcess>(argv, std::vector<std::string>{}, dir.file("relay.log"));
  }
  bool ready() {
    return testing::waitForPort(vlessPort_, 10s, v2ray_.get()) &&
           testing::waitForPort(port_, 10s, relay_.get());
  }
  uint16_t port() const { return port_; }
  std::string logs() const {
    return "v2ray: " + fileText(dir_.file("v2ray.log")) +
           "\nrelay: " + fileText(dir_.file("relay.log"));
  }

 private:
  const TempDir& dir_;
  uint16_t vlessPort_ = 0;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> v2ray_;
  std::unique_ptr<ChildProcess> relay_;
};

inline std::string engineConfig(uint16_t socksPort, uint16_t serverPort, const std::string& stream,
                                int connIdle = 300, const std::string& flow = "") {
  return "{\"log\":{\"loglevel\":\"info\"},\"policy\":{\"levels\":{\"0\":{\"connIdle\":" +
         std::to_string(connIdle) +
         "}}},\"inbounds\":[{\"tag\":\"socks-in\",\"protocol\":\"socks\",\"listen\":"
         "\"127.0.0.1\",\"port\":" +
         std::to_string(socksPort) +
         ",\"settings\":{\"auth\":\"noauth\",\"udp\":true}}],\"outbounds\":[{\"protocol\":"
         "\"vless\",\"tag\":\"proxy\",\"settings\":{\"vnext\":[{\"address\":\"127.0.0.1\","
         "\"port\":" +
         std::to_string(serverPort) + ",\"users\":[{\"id\":\"" + kUuid +
         "\",\"encryption\":\"none\"" + (flow.empty() ? "" : ",\"flow\":\"" + flow + "\"") +
         "}]}]},\"streamSettings\":" + stream + "}]}";
}

// How often `what` occurs in `text` (a log).
inline size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// REALITY keys as links carry them: unpadded base64url.
inline std::string base64Url(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (const uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 63]);
    }
  }
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 63]);
  return out;
}

// A REALITY server's X25519 key pair, as its private key and a link's `pbk`.
struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

inline KeyPair newKeyPair() {
  std::array<uint8_t, 32> secret{};
  RAND_bytes(secret.data(), static_cast<int>(secret.size()));
  const auto publicKey = reality::x25519PublicKey(secret);
  return {base64Url(secret), publicKey ? base64Url(*publicKey) : std::string()};
}

#ifdef VANTORQ_REALITY_SERVER
// Our REALITY server (peers/reality_server.py) in front of another relay at `relayPort`: it
// accepts clients holding `keys.publicKey` and `shortId`, and agrees on `alpn` for the transport
// above REALITY.
class RealityFront {
 public:
  RealityFront(const TempDir& dir, uint16_t relayPort, const KeyPair& keys,
               const std::string& shortId, const std::vector<std::string>& alpn)
      : dir_(dir) {
    const auto ports = testing::freeLoopbackPorts(2);  // ours, and one where no site listens
    port_ = ports[0];
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     VANTORQ_REALITY_SERVER,
                                     "reality",
                                     "--port",
                                     std::to_string(port_),
                                     "--relay",
                                     std::to_string(relayPort),
                                     "--dest",
                                     std::to_string(ports[1]),
                                     "--private-key",
                                     keys.privateKey,
                                     "--short-id",
                                     shortId};
    for (const auto& protocol : alpn) argv.insert(argv.end(), {"--alpn", protocol});
    process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{},
                                              dir.file("reality-front.log"));
  }
  bool ready() { return testing::waitForPort(port_, 10s, process_.get()); }
  uint16_t port() const { return port_; }
  std::string log() const { return fileText(dir_.file("reality-front.log")); }

 private:
  const TempDir& dir_;
  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

// streamSettings of `network` (with its settings object, if any) under REALITY for `keys`.
inline std::string realityStreamSettings(const std::string& network, const std::string& settings,
                                         const std::string& serverName, const KeyPair& keys,
                                         const std::string& shortId) {
  return "{\"network\":\"" + network + "\"" + (settings.empty() ? "" : "," + settings) +
         ",\"security\":\"reality\",\"realitySettings\":{\"serverName\":\"" + serverName +
         "\",\"publicKey\":\"" + keys.publicKey + "\",\"shortId\":\"" + shortId + "\"}}";
}
#endif

// The distinct client connections a relay's log names: its request lines end in
// " from <address>:<port>" ("ipv4:127.0.0.1:<port>" from the gRPC relay).
inline std::set<std::string> connectionsInLog(const std::string& log) {
  std::set<std::string> seen;
  size_t at = 0;
  while ((at = log.find(" from ", at)) != std::string::npos) {
    at += 6;
    const size_t end = log.find('\n', at);
    seen.insert(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return seen;
}

// One HTTP fetch through the engine's SOCKS inbound: the raw answer, or nothing when the
// connection failed or timed out before the server closed it.
inline std::optional<std::string> fetchThroughSocks(uint16_t socksPort, uint16_t httpPort,
                                                    std::chrono::seconds limit = 60s) {
  auto socket = testing::LoopbackSocket::connect(socksPort, 5s);
  if (!socket || !testing::socks5Connect(*socket, "127.0.0.1", httpPort, 10s)) return std::nullopt;
  if (!socket->sendAll(std::string("GET /body HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                       5s)) {
    return std::nullopt;
  }
  return socket->receiveAll(4 << 20, limit);
}

// `count` runs of `fetch`, started together, each on a thread of its own; their answers.
template <class Fetch>
auto atOnce(int count, Fetch fetch) {
  std::vector<std::future<decltype(fetch())>> fetches;
  for (int i = 0; i < count; ++i) fetches.push_back(std::async(std::launch::async, fetch));
  std::vector<decltype(fetch())> answers;
  for (auto& started : fetches) answers.push_back(started.get());
  return answers;
}

// `count` fetches through the engine's SOCKS inbound, started together; their answers.
inline std::vector<std::optional<std::string>> fetchAtOnce(uint16_t socksPort, uint16_t httpPort,
                                                           int count) {
  return atOnce(count, [=] { return fetchThroughSocks(socksPort, httpPort); });
}

// `count` fetches of `body` from the HTTP server on `httpPort`, started together through the
// engine's SOCKS inbound; each must bring the body back intact. `logs` tells what went wrong.
inline void expectBodiesAtOnce(uint16_t socksPort, uint16_t httpPort, const std::string& body,
                               int count, const std::function<std::string()>& logs) {
  for (const auto& response : fetchAtOnce(socksPort, httpPort, count)) {
    ASSERT_TRUE(response) << logs();
    const auto received = testing::httpBody(*response);
    ASSERT_TRUE(received) << "answer of " << response->size() << " bytes\n" << logs();
    EXPECT_TRUE(*received == body) << "body differs";
  }
}

// What the tests of vantorq-engine against a peer share: a test PKI for the server's name in the
// test's directory, trusted by the engine and by the test's own TLS clients, and the engine
// program with a SOCKS inbound in front of one VLESS outbound.
class EngineAgainstPeer : public ::testing::Test {
 protected:
  explicit EngineAgainstPeer(const char* serverName) : serverName_(serverName) {}
  void SetUp() override {
    ASSERT_TRUE(testing::makeTestPki(dir_.path(), serverName_));
    ::setenv("SSL_CERT_FILE", dir_.file("ca.pem").c_str(), 1);
  }
  // The engine with `stream` (and the user's `flow`) towards 127.0.0.1:serverPort, once its
  // SOCKS inbound listens; null when it did not start.
  std::unique_ptr<ChildProcess> startEngine(uint16_t serverPort, const std::string& stream,
                                            int connIdle = 300, const std::string& flow = "") {
    socksPort_ = testing::freeLoopbackPort();
    testing::writeFile(dir_.file("engine.json"),
                       engineConfig(socksPort_, serverPort, stream, connIdle, flow));
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{VANTORQ_ENGINE_TOOL, "run", "-c",
                                 dir_.file("engine.json").string()},
        std::vector<std::string>{"SSL_CERT_FILE=" + dir_.file("ca.pem").string()},
        dir_.file("engine.log"));
    if (!testing::waitForPort(socksPort_, 10s, process.get())) return nullptr;
    return process;
  }
  std::string engineLog() const { return fileText(dir_.file("engine.log")); }

  TempDir dir_;
  uint16_t socksPort_ = 0;

 private:
  const char* serverName_;
};

// A session through an outbound on a test-driven event loop: the answer so far and how it ended.
struct Session {
  std::string response;
  std::error_code ended;  // eof or the error
  bool done = false;
  StreamPtr stream;
  std::vector<char> buffer = std::vector<char>(32 * 1024);
  std::string request;

  void start(Outbound& outbound, uint16_t httpPort) {
    request = "GET /body HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    outbound.connect({"127.0.0.1", httpPort}, [this](const std::error_code& error,
                                                     const std::string&, StreamPtr connected) {
      if (error) {
        ended = error;
        done = true;
        return;
      }
      stream = std::move(connected);
      stream->asyncWrite(asio::buffer(request), [this](const std::error_code& writeError, size_t) {
        if (writeError) {
          ended = writeError;
          done = true;
          return;
        }
        readMore();
      });
    });
  }
  void readMore() {
    stream->asyncReadSome(asio::buffer(buffer), [this](const std::error_code& error, size_t bytes) {
      if (error) {
        ended = error;
        done = true;
        return;
      }
      response.append(buffer.data(), bytes);
      readMore();
    });
  }
};

}  // namespace engine::peers
