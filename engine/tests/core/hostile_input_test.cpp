// Hostile clients and settings through a running instance: HTTP heads that split differently on
// a bare LF or CR, pipelined requests, and policy values at their edges. After each table the
// instance still serves a good client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "test_support.h"

namespace engine {
namespace {

using nlohmann::json;
using namespace engine::testing;

struct Proxy {
  std::unique_ptr<Instance> instance;
  uint16_t socksPort = 0;
  uint16_t httpPort = 0;
};

StartOutcome start(const json& level, Proxy& proxy) {
  const auto ports = freeLoopbackPorts(2);
  proxy.socksPort = ports[0];
  proxy.httpPort = ports[1];
  json document = {
      {"log", {{"loglevel", "none"}}},
      {"policy", {{"levels", {{"0", level}}}}},
      {"inbounds",
       {{{"tag", "socks-in"},
         {"protocol", "socks"},
         {"listen", "127.0.0.1"},
         {"port", proxy.socksPort},
         {"settings", {{"auth", "noauth"}}}},
        {{"tag", "http-in"},
         {"protocol", "http"},
         {"listen", "127.0.0.1"},
         {"port", proxy.httpPort}}}},
      {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
  };
  StartOutcome outcome = startInstance("json", document.dump());
  proxy.instance = std::move(outcome.instance);
  return outcome;
}

// A plain GET through the HTTP inbound and a SOCKS round trip both reach `origin`.
void expectServesGoodClients(const Proxy& proxy, const OriginServer& origin) {
  const int before = origin.served();
  Socket http = connectLoopback(proxy.httpPort);
  ASSERT_TRUE(sendAll(http, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                "/good HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto answer = receiveUntilClosed(http);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("origin saw: GET /good HTTP/1.1"), std::string::npos) << *answer;

  Socket socks = connectLoopback(proxy.socksPort);
  ASSERT_EQ(socksConnect(socks, socksIpv4(127, 0, 0, 1, origin.port())), 0);
  ASSERT_TRUE(sendAll(socks, "GET /socks HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto socksAnswer = receiveUntilClosed(socks);
  ASSERT_TRUE(socksAnswer);
  EXPECT_NE(socksAnswer->find("origin saw: GET /socks HTTP/1.1"), std::string::npos);
  EXPECT_EQ(origin.served(), before + 2);
}

class HostileHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    const StartOutcome outcome = start({{"handshake", 2}}, proxy_);
    ASSERT_NE(proxy_.instance, nullptr) << outcome.error;
    target_ = "http://127.0.0.1:" + std::to_string(origin_.port());
  }
  Proxy proxy_;
  OriginServer origin_;
  std::string target_;
};

// Heads that a lenient reader and the origin server could split into different header lines are
// refused before anything is sent upstream.
TEST_F(HostileHttp, AmbiguousHeadsAreRefused) {
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"bare LF inside a header line",
       "GET " + target_ + "/a HTTP/1.1\r\nX-A: 1\nProxy-Authorization: hidden\r\n\r\n", "400"},
      {"bare LF line ends throughout", "GET " + target_ + "/a HTTP/1.1\nHost: x\n\n", "400"},
      {"bare LF after the request line", "GET " + target_ + "/a HTTP/1.1\nHost: x\r\n\r\n", "400"},
      {"bare CR inside a header line",
       "GET " + target_ + "/a HTTP/1.1\r\nX-A: 1\rProxy-Authorization: hidden\r\n\r\n", "400"},
      {"space before the colon",
       "GET " + target_ + "/a HTTP/1.1\r\nProxy-Authorization : x\r\n\r\n", "400"},
      {"folded header line",
       "GET " + target_ + "/a HTTP/1.1\r\nX-A: 1\r\n Proxy-Authorization: x\r\n\r\n", "400"},
      {"chunked body",
       "POST " + target_ + "/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501"},
      {"two different lengths",
       "POST " + target_ + "/a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400"},
      {"length that is not a number",
       "POST " + target_ + "/a HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", "400"},
  };
  for (const auto& testCase : cases) {
    Socket client = connectLoopback(proxy_.httpPort);
    ASSERT_TRUE(sendAll(client, testCase.head)) << testCase.name;
    const auto answer = receiveUntilClosed(client);
    ASSERT_TRUE(answer) << testCase.name;
    EXPECT_EQ(answer->rfind(std::string("HTTP/1.1 ") + testCase.status + " ", 0), 0u)
        << testCase.name << ": " << *answer;
  }
  EXPECT_EQ(origin_.served(), 0) << origin_.lastHead();
  expectServesGoodClients(proxy_, origin_);
}

// A second request on the same connection never reaches the first request's server (nor its own:
// the client sends it again on a new connection after this one closes).
TEST_F(HostileHttp, PipelinedRequestsAreNotForwarded) {
  OriginServer other;
  const std::string second = "GET http://127.0.0.1:" + std::to_string(other.port()) +
                             "/b HTTP/1.1\r\nHost: other\r\nProxy-Authorization: hidden\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    std::string body;  // what the origin may see after the first head
  };
  const Case cases[] = {
      {"GET then GET", "GET " + target_ + "/a HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"POST with a body then GET",
       "POST " + target_ + "/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello"},
  };
  for (const auto& testCase : cases) {
    const int before = origin_.served();
    Socket client = connectLoopback(proxy_.httpPort);
    ASSERT_TRUE(sendAll(client, testCase.first + second)) << testCase.name;
    const auto answer = receiveUntilClosed(client);
    ASSERT_TRUE(answer) << testCase.name;
    EXPECT_EQ(answer->find("origin saw:"), answer->rfind("origin saw:")) << testCase.name;
    EXPECT_NE(answer->find("origin saw: " + testCase.first.substr(0, 4)), std::string::npos)
        << testCase.name << ": " << *answer;
    EXPECT_EQ(origin_.served(), before + 1) << testCase.name;
    const std::string head = origin_.lastHead();
    const auto headEnd = head.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << testCase.name;
    EXPECT_EQ(head.substr(headEnd + 4), testCase.body) << testCase.name << ": " << head;
    EXPECT_EQ(head.find("hidden"), std::string::npos) << testCase.name;
  }
  EXPECT_EQ(other.served(), 0);
  expectServesGoodClients(proxy_, origin_);
}

// A time-out of 0 means "none": the connection is served, not closed at once.
TEST(PolicyEdges, ZeroTimeOutsMeanNoTimeOut) {
  OriginServer origin;
  const json levels[] = {
      {{"handshake", 0}},
      {{"connIdle", 0}},
      {{"handshake", 0}, {"connIdle", 0}, {"bufferSize", 0}},
      {{"bufferSize", 1024}},
  };
  for (const auto& level : levels) {
    Proxy proxy;
    const StartOutcome outcome = start(level, proxy);
    ASSERT_NE(proxy.instance, nullptr) << level.dump() << ": " << outcome.error;
    // The origin answers only after the request arrived: with connIdle 0 that used to be after
    // the relay had closed.
    expectServesGoodClients(proxy, origin);
    EXPECT_EQ(proxy.instance->close(), std::nullopt);
  }
}

TEST(PolicyEdges, OversizedBufferIsRefused) {
  for (const int64_t kib : {int64_t{1025}, int64_t{65536}, int64_t{1} << 40}) {
    Proxy proxy;
    const StartOutcome outcome = start({{"bufferSize", kib}}, proxy);
    EXPECT_EQ(proxy.instance, nullptr) << kib;
    EXPECT_NE(outcome.error.find("bufferSize must be an integer from 0 to 1024"), std::string::npos)
        << outcome.error;
  }
}

}  // namespace
}  // namespace engine
