// End to end through the loopback inbounds: SOCKS5 and HTTP clients, freedom to a local origin
// server, routing to blackhole, bad input, and (in a network namespace of the test's own) the
// unreachable replies. No traffic leaves loopback; names resolve through "hosts" only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "test_support.h"

namespace engine {
namespace {

using nlohmann::json;
using namespace engine::testing;

// The instance together with the loopback ports its inbounds listen on. The struct owns the
// engine, so letting a Running go out of scope destroys it, and instance is null when the start
// failed.
struct Running {
  std::unique_ptr<Instance> instance;
  uint16_t socksPort = 0;
  uint16_t httpPort = 0;
};

// An instance with SOCKS and HTTP inbounds, freedom first, and a rule that blocks one domain.
Running startProxy(const std::string& accessLog = {}, const std::string& freedomStrategy = "AsIs",
                   const json& routing = nullptr) {
  Running running;
  // The ports must be known before the start, because they are written into the configuration and
  // the tests connect to them.
  const auto ports = freeLoopbackPorts(2);
  running.socksPort = ports[0];
  running.httpPort = ports[1];
  // The tests' timing windows rest on this policy: handshake and both half-close limits are 1 s,
  // connIdle is 5 s. blocked.test also maps to loopback, so if its rule stopped working the
  // connection would reach the origin and succeed instead of failing for lack of an address.
  json document = json::parse(R"({
    "log": {"loglevel": "none"},
    "policy": {"levels": {"0": {"handshake": 1, "connIdle": 5, "uplinkOnly": 1,
                                "downlinkOnly": 1, "bufferSize": 4}}},
    "dns": {"queryStrategy": "UseIP",
            "hosts": {"localhost": "127.0.0.1", "domain:v6.test": "::1",
                      "full:blocked.test": "127.0.0.1",
                      "full:both.test": ["127.0.0.1", "::1"], "full:closed.test": "127.0.0.1"}},
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "AsIs"}},
                  {"tag": "block", "protocol": "blackhole"}],
    "routing": {"domainStrategy": "AsIs",
                "rules": [{"type": "field", "domain": ["full:blocked.test"], "outboundTag": "block"}]}
  })");
  // nlohmann reads a brace list as an object only when each element is a pair that starts with a
  // string. The outer list therefore becomes an array of two inbounds, and each inner list an
  // object.
  document["inbounds"] = {{{"tag", "socks-in"},
                           {"protocol", "socks"},
                           {"listen", "127.0.0.1"},
                           {"port", running.socksPort},
                           {"settings", {{"auth", "noauth"}}}},
                          {{"tag", "http-in"},
                           {"protocol", "http"},
                           {"listen", "127.0.0.1"},
                           {"port", running.httpPort}}};
  if (!accessLog.empty()) document["log"]["access"] = accessLog;
  document["outbounds"][0]["settings"]["domainStrategy"] = freedomStrategy;
  // A given routing section replaces the default one whole, so the rule for blocked.test is gone
  // as well unless the caller repeats it.
  if (!routing.is_null()) document["routing"] = routing;
  StartOutcome outcome = startInstance("json", document.dump());
  // ASSERT macros need a function that returns void, so a failed start is only recorded here.
  // Callers check instance for null before they use it.
  EXPECT_TRUE(outcome.error.empty()) << outcome.error;
  running.instance = std::move(outcome.instance);
  return running;
}

// The origin repeats the request line in its body, so a test can look for this path and query in
// the answer to prove that bytes travelled both ways.
std::string getRequest(const std::string& host) {
  return "GET /path?q=1 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

// Gives each test its own running instance, so no connection or rule state carries over, and
// checks at the end of each test that close() reports no error and returns quickly.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = startProxy();
    ASSERT_NE(proxy_.instance, nullptr);
  }
  void TearDown() override {
    const auto started = std::chrono::steady_clock::now();
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the instance can still be
    // null here.
    if (proxy_.instance) {
      EXPECT_EQ(proxy_.instance->close(), std::nullopt);
    }
    // One second is well below the 5 s connIdle, so a close() that waited for idle relays to run
    // out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
        << "closing is prompt even with connections open";
  }
  Running proxy_;
};

TEST_F(Proxy, SocksConnectsToIpv4Ipv6AndDomainTargets) {
  OriginServer origin4;
  OriginServer origin6(true);
  struct Case {
    const char* name;
    std::string request;
    std::string host;
  };
  // The two names cover both kinds of hosts entry: localhost is a plain one, while a.v6.test is
  // found through the domain:v6.test entry and leads to the IPv6 origin.
  const Case cases[] = {
      {"IPv4", socksIpv4(127, 0, 0, 1, origin4.port()), "127.0.0.1"},
      {"IPv6", socksIpv6Loopback(origin6.port()), "[::1]"},
      {"domain through hosts", socksDomain("localhost", origin4.port()), "localhost"},
      {"subdomain through hosts", socksDomain("a.v6.test", origin6.port()), "a.v6.test"},
  };
  for (const auto& testCase : cases) {
    Socket client = connectLoopback(proxy_.socksPort);
    ASSERT_EQ(socksConnect(client, testCase.request), 0) << testCase.name;
    ASSERT_TRUE(sendAll(client, getRequest(testCase.host)));
    const auto answer = receiveUntilClosed(client);
    ASSERT_TRUE(answer) << testCase.name;
    EXPECT_NE(answer->find("HTTP/1.1 200 OK"), std::string::npos) << testCase.name;
    // The status line alone could come from anyone. The echoed request line shows that this origin
    // received the request unchanged.
    EXPECT_NE(answer->find("origin saw: GET /path?q=1 HTTP/1.1\n"), std::string::npos)
        << testCase.name << ": " << *answer;
  }
  // Two cases go to each origin. The count is exact because the origin raises it before it closes
  // the connection, and each client has read up to that close.
  EXPECT_EQ(origin4.served(), 2);
  EXPECT_EQ(origin6.served(), 2);
}

TEST_F(Proxy, SocksReplyCodes) {
  // Nothing listens on this port, so the kernel refuses the connect at once and the engine has to
  // turn that into reply 5, once for an address and once for a name.
  const uint16_t closedPort = freeLoopbackPort();
  Socket refused = connectLoopback(proxy_.socksPort);
  EXPECT_EQ(socksConnect(refused, socksIpv4(127, 0, 0, 1, closedPort)), 5);
  Socket refusedByName = connectLoopback(proxy_.socksPort);
  EXPECT_EQ(socksConnect(refusedByName, socksDomain("closed.test", closedPort)), 5);

  // BIND and UDP ASSOCIATE: command not supported.
  for (char command : {'\x02', '\x03'}) {
    Socket client = connectLoopback(proxy_.socksPort);
    std::string request = socksIpv4(127, 0, 0, 1, 80);
    // The second byte of a SOCKS5 request is the command. Overwriting it leaves the rest of the
    // request well formed, so reply 7 can only be about the command.
    request[1] = command;
    EXPECT_EQ(socksConnect(client, request), 7) << int{command};
  }
  // Address type 9: not supported, answered without reading an address.
  Socket badType = connectLoopback(proxy_.socksPort);
  // The explicit length keeps the zero byte, which would otherwise end the string. The request
  // stops right after the address type, so an engine that waited for an address would send no
  // reply and the result would be -1.
  EXPECT_EQ(socksConnect(badType, std::string("\x05\x01\x00\x09", 4)), 8);

  // Only username/password offered: no acceptable method, then closed.
  Socket noMethod = connectLoopback(proxy_.socksPort);
  ASSERT_TRUE(sendAll(noMethod, std::string("\x05\x01\x02", 3)));
  // A time-out would give nullopt, so equality proves both the two-byte refusal and the close that
  // follows it.
  EXPECT_EQ(receiveUntilClosed(noMethod), std::string("\x05\xFF", 2));
}

TEST_F(Proxy, HttpConnectAndPlainRequests) {
  OriginServer origin;
  {
    Socket client = connectLoopback(proxy_.httpPort);
    const std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    // The CONNECT head and the first tunnelled request go out in one write, so the proxy may read
    // them together. Bytes that arrive behind the head must be passed on to the target, not
    // dropped.
    ASSERT_TRUE(sendAll(client, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\n\r\n" + getRequest("x")));
    const auto answer = receiveUntilClosed(client);
    ASSERT_TRUE(answer);
    // rfind with position 0 is a prefix test. The origin's status line must follow the empty line
    // directly, with nothing added in between.
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK", 0), 0u)
        << *answer;
    EXPECT_NE(answer->find("origin saw: GET /path?q=1 HTTP/1.1"), std::string::npos);
  }
  {
    Socket client = connectLoopback(proxy_.httpPort);
    const std::string authority = "localhost:" + std::to_string(origin.port());
    // An absolute-form request with a misleading Host. The checks below expect the authority from
    // the URL to replace it, the Proxy-Connection header to be removed and the unrelated header to
    // survive.
    ASSERT_TRUE(sendAll(client, "GET http://" + authority +
                                    "/a/b?c=d HTTP/1.1\r\nHost: wrong\r\nProxy-Connection: "
                                    "keep-alive\r\nX-Kept: yes\r\n\r\n"));
    const auto answer = receiveUntilClosed(client);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("origin saw: GET /a/b?c=d HTTP/1.1"), std::string::npos) << *answer;
    // The origin stores the head before it answers, so once the answer is here this is the head of
    // this very request.
    const std::string head = origin.lastHead();
    EXPECT_NE(head.find("Host: " + authority + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Kept: yes\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
    EXPECT_EQ(head.find("wrong"), std::string::npos) << head;
  }
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  // Refusals that the client must see as an HTTP status. Only the first case gets as far as a
  // connect and yields 502. The others are turned down for their head alone, the last one for a
  // header of 70 * 1024 = 71680 bytes.
  const Case failures[] = {
      {"refused target",
       "CONNECT 127.0.0.1:" + std::to_string(freeLoopbackPort()) + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 502 "},
      {"origin form", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"other scheme", "GET ftp://a/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"no port in CONNECT", "CONNECT localhost HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET http://a/ HTTP/2.0\r\n\r\n", "HTTP/1.1 400 "},
      {"header without colon", "GET http://a/ HTTP/1.1\r\nbroken\r\n\r\n", "HTTP/1.1 400 "},
      {"oversized head", "GET http://a/ HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& failure : failures) {
    Socket client = connectLoopback(proxy_.httpPort);
    // The result is ignored on purpose: the proxy may answer and close before it has taken the
    // whole oversized head, which makes the send fail although the answer is right.
    sendAll(client, failure.request);
    const auto answer = receiveUntilClosed(client);
    ASSERT_TRUE(answer) << failure.name;
    EXPECT_EQ(answer->rfind(failure.status, 0), 0u) << failure.name << ": " << *answer;
  }
}

TEST_F(Proxy, RuleToBlackholeClosesTheConnection) {
  OriginServer origin;
  Socket socks = connectLoopback(proxy_.socksPort);
  // -1 stands for a close as well as for silence, so this line alone can't tell them apart. The
  // HTTP half below can.
  EXPECT_EQ(socksConnect(socks, socksDomain("blocked.test", origin.port())), -1);
  Socket http = connectLoopback(proxy_.httpPort);
  ASSERT_TRUE(
      sendAll(http, "CONNECT blocked.test:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n"));
  // An empty string means closed without a single byte, whereas nullopt would mean the connection
  // was still open at the time-out.
  EXPECT_EQ(receiveUntilClosed(http), std::string());
  // The requests carried the origin's real port and the name maps to loopback, so zero shows that
  // the blackhole outbound never connected.
  EXPECT_EQ(origin.served(), 0);
}

// Bad clients are answered or closed within the 1 s handshake time-out, never block the
// instance, and a good client is served afterwards.
TEST_F(Proxy, BadInputIsClosedWithinTheHandshakeTimeout) {
  struct Case {
    const char* name;
    bool socks;
    std::string bytes;
  };
  // Lengths are explicit because the byte strings contain zeros. The truncated cases promise more
  // than they send: the greeting announces three methods and lists one, and the request announces
  // a 9-byte name and delivers 4 bytes, "loc" and the literal's closing zero.
  const Case cases[] = {
      {"silent SOCKS client", true, ""},
      {"silent HTTP client", false, ""},
      {"SOCKS4 greeting", true, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9)},
      {"garbage greeting", true, "GET / HTTP/1.1\r\n\r\n"},
      {"truncated greeting", true, std::string("\x05\x03\x00", 3)},
      {"truncated request", true, std::string("\x05\x01\x00\x05\x01\x00\x03\x09loc", 12)},
      {"wrong request version", true, std::string("\x05\x01\x00\x04\x01\x00\x01", 7)},
      {"truncated HTTP head", false, "GET http://localhost/ HTTP/1.1\r\nHost: x\r\n"},
      {"binary HTTP", false, std::string("\x00\x01\x02\xff\r\n\r\n", 8)},
  };
  // All clients stay open together so that their 1 s limits overlap. One after another, the five
  // silent or truncated ones alone would need about 5 s and break the 2.5 s bound below.
  std::vector<Socket> clients;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& testCase : cases) {
    clients.push_back(connectLoopback(testCase.socks ? proxy_.socksPort : proxy_.httpPort));
    ASSERT_TRUE(clients.back().valid()) << testCase.name;
    sendAll(clients.back(), testCase.bytes);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const auto answer = receiveUntilClosed(clients[i]);
    EXPECT_TRUE(answer) << cases[i].name << ": still open after the handshake time-out";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));

  // The vector still holds the earlier sockets here, so the good client is served while their
  // descriptors exist on the test's side.
  OriginServer origin;
  Socket good = connectLoopback(proxy_.socksPort);
  ASSERT_EQ(socksConnect(good, socksIpv4(127, 0, 0, 1, origin.port())), 0);
  ASSERT_TRUE(sendAll(good, getRequest("127.0.0.1")));
  const auto answer = receiveUntilClosed(good);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("origin saw: GET"), std::string::npos);
}

// A relay whose server stays silent ends at the idle time-out; one left half-open ends at the
// uplinkOnly/downlinkOnly time-out (1 s here) instead of connIdle (5 s).
TEST_F(Proxy, RelayHonoursHalfCloseTimeout) {
  Socket silentServer = listeningSocket();
  // The 4 s receive limit lies between the two time-outs under test. If the engine waited for
  // connIdle, the read would give up first and return nullopt.
  Socket client = connectLoopback(proxy_.socksPort, false, 4000);
  ASSERT_EQ(socksConnect(client, socksIpv4(127, 0, 0, 1, localPort(silentServer.fd()))), 0);
  // Kept in scope to the end, so that the server side stays open and the engine's own timer is the
  // only thing that can end the relay.
  Socket accepted(::accept(silentServer.fd(), nullptr, nullptr));
  ASSERT_TRUE(accepted.valid());
  ::shutdown(client.fd(), SHUT_WR);  // the client is done sending; the server never answers
  const auto started = std::chrono::steady_clock::now();
  const auto answer = receiveUntilClosed(client);
  ASSERT_TRUE(answer) << "not closed by the engine";
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the engine leaves the other direction open for a while instead of
  // closing as soon as the client stops sending. It sits under 1 s because the clock starts
  // slightly after the shutdown.
  EXPECT_GE(waited, std::chrono::milliseconds(800));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

// An answer written in two small pieces reaches the client at once. With Nagle's algorithm on the
// engine's client socket the second piece waited for the client's delayed ACK (about 40 ms on
// Linux) in every exchange.
TEST_F(Proxy, SmallAnswerPiecesAreNotHeldBack) {
  constexpr int kRounds = 10;
  Socket origin = listeningSocket();
  std::thread server([&] {
    Socket accepted(::accept(origin.fd(), nullptr, nullptr));
    if (!accepted.valid()) return;
    // Nagle is switched off on the origin's side too, otherwise the origin itself could hold back
    // the second piece and the test would blame the engine.
    const int on = 1;
    ::setsockopt(accepted.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Bounds each read, so the thread ends by itself if the client stops early and join() can
    // return.
    timeval limit{3, 0};
    ::setsockopt(accepted.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (int round = 0; round < kRounds; ++round) {
      if (receiveExactly(accepted, 1).size() != 1) return;
      if (!sendAll(accepted, std::string(100, 'h'))) return;
      // The pause makes the two pieces reach the engine as separate reads. Sent back to back they
      // could be merged into one and never show the delay.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!sendAll(accepted, std::string(100, 'b'))) return;
    }
    receiveUntilClosed(accepted);
  });
  Socket client = connectLoopback(proxy_.socksPort);
  ASSERT_EQ(socksConnect(client, socksIpv4(127, 0, 0, 1, localPort(origin.fd()))), 0);
  std::vector<std::chrono::steady_clock::duration> exchanges;
  for (int round = 0; round < kRounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    // Leaves the loop instead of asserting, because returning with the thread not yet joined would
    // call std::terminate. The missing entry is caught by the size check after the join.
    if (!sendAll(client, "q") || receiveExactly(client, 200).size() != 200) break;
    exchanges.push_back(std::chrono::steady_clock::now() - started);
  }
  // Closing the client comes before the join: the server thread's last read waits for the end of
  // this connection.
  client.reset();
  server.join();
  ASSERT_EQ(exchanges.size(), static_cast<size_t>(kRounds));
  // About 3 ms per exchange without the hold-back, over 40 ms in every one with it. The median,
  // so that a loaded machine's odd slow exchange does not decide.
  std::nth_element(exchanges.begin(), exchanges.begin() + kRounds / 2, exchanges.end());
  // Index 5 of 10 is the sixth fastest exchange, so up to four slow ones do not matter. The limit
  // of 20 ms lies between the 3 ms and 40 ms cases and leaves room for the server's 2 ms pause.
  EXPECT_LT(exchanges[kRounds / 2], std::chrono::milliseconds(20));
}

// A target whose accept queue is full never completes the TCP handshake: the handshake time-out
// (1 s) covers the outbound connect, and the client gets an answer instead of a hang.
TEST_F(Proxy, TargetThatNeverAcceptsIsAnsweredAtTheHandshakeTimeout) {
  Socket full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  auto address = loopbackAddress(0, false, length);
  ASSERT_EQ(::bind(full.fd(), reinterpret_cast<sockaddr*>(&address), length), 0);
  // On Linux a backlog of 0 still lets one connection wait, so the queue has to be filled before
  // it turns others away.
  ASSERT_EQ(::listen(full.fd(), 0), 0);
  const uint16_t port = localPort(full.fd());
  std::vector<Socket> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise stall the test
    // itself. Four attempts are more than the queue can hold, and the vector keeps them open.
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto target = loopbackAddress(port, false, length);
    ::connect(fillers.back().fd(), reinterpret_cast<sockaddr*>(&target), length);
  }
  // Gives the kernel time to finish the handshakes that still fit, so that the queue is full
  // before the proxy tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const auto started = std::chrono::steady_clock::now();
  Socket socks = connectLoopback(proxy_.socksPort);
  // Reply 4, not the 5 of a refused port: the target exists but never completes the connection.
  EXPECT_EQ(socksConnect(socks, socksIpv4(127, 0, 0, 1, port)), 4);
  Socket http = connectLoopback(proxy_.httpPort);
  ASSERT_TRUE(sendAll(http, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n"));
  const auto answer = receiveUntilClosed(http);
  ASSERT_TRUE(answer);
  // 504 marks the time-out, where a refused target gives 502.
  EXPECT_EQ(answer->rfind("HTTP/1.1 504 ", 0), 0u) << *answer;
  const auto waited = std::chrono::steady_clock::now() - started;
  // The two clients run one after the other, each waiting about 1 s, so some 2 s are expected. The
  // lower bound rules out an immediate failure and the upper one a wait well beyond the two
  // time-outs.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
}

// freedom's domain strategy picks the address family of a name's addresses: the origin listens
// on IPv6 only, so only the strategies that may use IPv6 reach it.
TEST(FreedomStrategy, PicksTheAddressFamily) {
  OriginServer origin6(true);
  // both.test has a loopback address in each family, but the port is open on IPv6 only. UseIPv4
  // therefore meets a closed port and gets 5, while the rest reach the origin and get 0.
  const std::pair<const char*, int> cases[] = {
      {"UseIPv6", 0}, {"UseIPv4", 5}, {"AsIs", 0}, {"UseIP", 0}};
  for (const auto& [strategy, reply] : cases) {
    // The strategy is part of the configuration, so each one needs an instance of its own.
    Running proxy = startProxy({}, strategy);
    ASSERT_NE(proxy.instance, nullptr) << strategy;
    Socket client = connectLoopback(proxy.socksPort);
    EXPECT_EQ(socksConnect(client, socksDomain("both.test", origin6.port())), reply) << strategy;
  }
}

// An IP rule sees a name's addresses only when the routing domain strategy resolves it.
TEST(RoutingStrategy, IpRulesAndNames) {
  OriginServer origin;
  const std::pair<const char*, bool> cases[] = {
      {"AsIs", false}, {"IPIfNonMatch", true}, {"IPOnDemand", true}};
  for (const auto& [strategy, blocked] : cases) {
    // The port condition ties the rule to this origin. Its only address condition is an IP range,
    // so a name can match only after it has been resolved.
    const json routing = {{"domainStrategy", strategy},
                          {"rules",
                           {{{"ip", {"127.0.0.0/8"}},
                             {"port", std::to_string(origin.port())},
                             {"outboundTag", "block"}}}}};
    Running proxy = startProxy({}, "AsIs", routing);
    ASSERT_NE(proxy.instance, nullptr) << strategy;
    Socket byName = connectLoopback(proxy.socksPort);
    // localhost maps to an address inside the rule's range. Under AsIs the rule is not applied to
    // the name and the connect succeeds with 0, while the other two strategies block it.
    EXPECT_EQ(socksConnect(byName, socksDomain("localhost", origin.port())), blocked ? -1 : 0)
        << strategy;
    // The control: a literal address is blocked under each strategy, so a 0 for the name can't
    // come from a rule that doesn't work at all.
    Socket byAddress = connectLoopback(proxy.socksPort);
    EXPECT_EQ(socksConnect(byAddress, socksIpv4(127, 0, 0, 1, origin.port())), -1) << strategy;
  }
}

TEST(AccessLog, OneLinePerAcceptedConnection) {
  const platform::testing::TemporaryDirectory directory;
  const std::string path = directory.file("access.log");
  {
    Running proxy = startProxy(path);
    ASSERT_NE(proxy.instance, nullptr);
    OriginServer origin;
    Socket client = connectLoopback(proxy.socksPort);
    ASSERT_EQ(socksConnect(client, socksDomain("localhost", origin.port())), 0);
    Socket blocked = connectLoopback(proxy.socksPort);
    // The result is not needed because the blackhole sends no reply. Nothing connects to port 80
    // either, it only has to show up in the log line.
    socksConnect(blocked, socksDomain("blocked.test", 80));
    // The instance is closed and then destroyed at the end of this block, before the file is read,
    // so the engine is done writing by then.
    proxy.instance->close();
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  // The origin's port changes from run to run, so this line is checked in two parts. The blocked
  // one has a fixed port and is compared from the verdict to the tags.
  EXPECT_NE(text.str().find("accepted tcp:localhost:"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[socks-in -> direct]"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("accepted tcp:blocked.test:80 [socks-in -> block]"), std::string::npos)
      << text.str();
}

// Unreachable targets need a network without routes: the test runs itself again inside a
// network namespace it creates, where only the loopback interface exists, so nothing can leave.
TEST(SocksUnreachable, InOwnNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating a network namespace needs root";
  // The process id keeps test runs on the same machine from claiming the same namespace name.
  const std::string name = "vtq-engine-" + std::to_string(::getpid());
  if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot create a network namespace here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // A new namespace starts with its loopback interface down, so it is brought up first. The
  // unreachable route makes one range fail with "host unreachable", while addresses outside it
  // have no route at all. The filter selects only the inner test, so the run does not start itself
  // again.
  const std::string command = "ip netns exec " + name +
                              " sh -c 'ip link set lo up && ip route add unreachable "
                              "198.51.100.0/24 && VANTORQ_INSIDE_NETNS=1 " +
                              self + " --gtest_filter=SocksUnreachableInside.* > /dev/null 2>&1'";
  const int status = std::system(command.c_str());
  // Deleted before the result is checked, so the namespace does not outlive a failed run.
  std::system(("ip netns delete " + name).c_str());
  EXPECT_EQ(status, 0) << "the run inside the namespace failed; rerun " << command;
}

TEST(SocksUnreachableInside, NetworkAndHostUnreachable) {
  // A normal run of the whole binary also finds this test. Without the variable it is skipped,
  // since its replies depend on the routes set up by the outer test.
  if (std::getenv("VANTORQ_INSIDE_NETNS") == nullptr) {
    GTEST_SKIP() << "runs only inside the namespace SocksUnreachable.InOwnNetworkNamespace makes";
  }
  Running proxy = startProxy();
  ASSERT_NE(proxy.instance, nullptr);
  Socket noRoute = connectLoopback(proxy.socksPort);
  // No route covers this address, so the connect fails in the kernel and no packet is sent. The
  // engine must report 3 here and 4 for the range with the unreachable route.
  EXPECT_EQ(socksConnect(noRoute, socksIpv4(192, 0, 2, 1, 80)), 3) << "no route: network";
  Socket unreachable = connectLoopback(proxy.socksPort);
  EXPECT_EQ(socksConnect(unreachable, socksIpv4(198, 51, 100, 1, 80)), 4) << "unreachable route";
  EXPECT_EQ(proxy.instance->close(), std::nullopt);
}

}  // namespace
}  // namespace engine
