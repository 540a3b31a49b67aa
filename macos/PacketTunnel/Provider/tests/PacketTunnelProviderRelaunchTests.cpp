// Replacing the engine under a running tunnel, the egress probe against a scripted SOCKS server,
// and the egress check's passes over the probe targets.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>

#include "EgressProbe.h"
#include "RecoveryTestSupport.h"
#include "TunnelFailure.h"

namespace {

using namespace provider_test;
using Bytes = std::vector<std::uint8_t>;

// Builds the text byte by byte because the protocol bytes include zeros, at which a string made
// from a plain literal would end.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values) text += static_cast<char>(value);
  return text;
}

// --- the probe ---------------------------------------------------------------------------------

struct ProbeCase {
  const char* name;
  SocksScript script;
  // What the probe returns: no value means that it passed, a text names the step that failed.
  std::optional<std::string> result;
};

void PrintTo(const ProbeCase& probeCase, std::ostream* out) {
  *out << probeCase.name;
}

// Answers cut short end in a receive time-out, which counts as a failed read; a short one keeps
// the table quick.
class ProbeAgainstScriptedServer : public RecoveryTest,
                                   public ::testing::WithParamInterface<ProbeCase> {
 protected:
  // The time-out is set before the base SetUp runs, so that it is already in place for whatever
  // the base prepares from timing_.
  void SetUp() override {
    timing_.probeSocketTimeoutSeconds = 0.2;
    RecoveryTest::SetUp();
  }
};

// No value means that the server leaves the greeting unanswered; the other replies keep their
// defaults, so the greeting alone decides the result.
SocksScript withGreetingReply(std::optional<std::string> reply) {
  SocksScript script;
  script.greetingReply = std::move(reply);
  return script;
}
// The HTTP reply is a good one by default, so a failure can be put down to the CONNECT reply.
SocksScript withConnectReply(std::optional<std::string> reply,
                             std::string httpReply = "HTTP/1.1 200 OK\r\n\r\n") {
  SocksScript script;
  script.connectReply = std::move(reply);
  script.httpReply = std::move(httpReply);
  return script;
}

// The probe goes through greeting, CONNECT reply, bound address and HTTP answer in that order. It
// is called directly with the scripted server's port, so no tunnel has to run.
TEST_P(ProbeAgainstScriptedServer, FirstFailingStepDecidesTheResult) {
  socks_.setScript(GetParam().script);
  EXPECT_EQ(Access::runSocksHTTPProbe(*provider_, socks_.port(), "probe-one.test", true),
            GetParam().result);
}

// A CONNECT reply has four leading bytes, then an address whose length depends on the fourth, then
// two port bytes. Type 1 needs 4 + 2 = 6 more, so the two sent by boundAddressShort are too few.
// Type 3 first gives a length: 4 for "host", then 4 + 2 = 6 bytes. Type 4 needs 16 + 2 = 18. At
// the HTTP step any status passes, even 503, since an answer alone proves the way out; the four
// bytes "HTTP" are not enough.
INSTANTIATE_TEST_SUITE_P(
    Provider, ProbeAgainstScriptedServer,
    ::testing::Values(
        ProbeCase{"answered", {}, std::nullopt},
        ProbeCase{"errorStatusCounts", answeringHttp("HTTP/1.1 503 Service Unavailable\r\n\r\n"),
                  std::nullopt},
        ProbeCase{"noAcceptableMethod", withGreetingReply(bytes({5, 0xFF})),
                  "SOCKS5 handshake failed"},
        ProbeCase{"greetingUnanswered", withGreetingReply(std::nullopt), "SOCKS5 handshake failed"},
        ProbeCase{"greetingAnswerShort", withGreetingReply(bytes({5})), "SOCKS5 handshake failed"},
        ProbeCase{"connectUnanswered", withConnectReply(std::nullopt),
                  "SOCKS5 CONNECT response missing"},
        ProbeCase{"replyNotVersion5", withConnectReply(bytes({4, 0, 0, 1, 127, 0, 0, 1, 0, 80})),
                  "SOCKS5 CONNECT response missing"},
        ProbeCase{"connectRefused", withConnectReply(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})),
                  "SOCKS5 CONNECT rejected (code=5)"},
        ProbeCase{"domainLengthMissing", withConnectReply(bytes({5, 0, 0, 3})),
                  "SOCKS5 domain response truncated"},
        ProbeCase{"unknownAddressType", withConnectReply(bytes({5, 0, 0, 2, 1, 2, 3, 4, 0, 80})),
                  "SOCKS5 invalid address type"},
        ProbeCase{"boundAddressShort", withConnectReply(bytes({5, 0, 0, 1, 127, 0})),
                  "SOCKS5 CONNECT response truncated"},
        ProbeCase{"boundNameShort", withConnectReply(bytes({5, 0, 0, 3, 4, 'a', 'b'})),
                  "SOCKS5 CONNECT response truncated"},
        // Read in full: had the probe stopped after six bound bytes, the rest would have been
        // taken for the HTTP answer.
        ProbeCase{"ipv6BoundAddress",
                  withConnectReply(bytes({5, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0,    0,
                                          0, 0, 0, 0, 0,    0, 0,    0,    1, 0x1f, 0x90})),
                  std::nullopt},
        ProbeCase{"boundName", withConnectReply(bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80})),
                  std::nullopt},
        ProbeCase{"notHttp", answeringHttp("SSH-2.0-OpenSSH\r\n"),
                  "HTTP response through XHTTP missing"},
        ProbeCase{"closedAfterFourBytes", answeringHttp("HTTP"),
                  "HTTP response through XHTTP missing"},
        ProbeCase{"closedBeforeAnswer", closingBeforeHttpAnswer(),
                  "HTTP response through XHTTP missing"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(RecoveryTest, ProbeSpeaksSocks5AndHttpByteForByte) {
  // The last argument selects the form of the target: true sends it as a name for the far side to
  // resolve, false as four address bytes.
  ASSERT_EQ(Access::runSocksHTTPProbe(*provider_, socks_.port(), "probe-one.test", true),
            std::nullopt);
  ASSERT_EQ(Access::runSocksHTTPProbe(*provider_, socks_.port(), "10.20.30.40", false),
            std::nullopt);
  ASSERT_EQ(Access::runSocksHTTPProbe(*provider_, socks_.port(), "1..300.x", false), std::nullopt);
  const auto exchanges = socks_.exchanges();
  // Stops the test here if an exchange is missing, because the entries are indexed below.
  ASSERT_EQ(exchanges.size(), 3u);
  for (const auto& exchange : exchanges) EXPECT_EQ(exchange.greeting, bytes({5, 1, 0}));
  // Type 3 is followed by the length of the name, 14 for "probe-one.test", and the port ends the
  // request with its high byte first: 0, 80.
  EXPECT_EQ(exchanges[0].request, bytes({5, 1, 0, 3, 14}) + "probe-one.test" + bytes({0, 80}));
  EXPECT_EQ(exchanges[0].http,
            "HEAD / HTTP/1.1\r\nHost: probe-one.test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(exchanges[1].request, bytes({5, 1, 0, 1, 10, 20, 30, 40, 0, 80}));
  // An address target carries the resolver's well-known name as its Host.
  EXPECT_EQ(exchanges[1].http,
            "HEAD / HTTP/1.1\r\nHost: resolver.test\r\nConnection: close\r\n\r\n");
  // Parts that are empty, too large or not numbers are zeros.
  EXPECT_EQ(exchanges[2].request, bytes({5, 1, 0, 1, 1, 0, 0, 0, 0, 80}));
}

TEST_F(RecoveryTest, ProbeFailsWithoutListenerOrAnswer) {
  // Nothing listens on this port, so the connection is refused at once instead of timing out.
  const int closedPort = engine::testing::freeLoopbackPort();
  EXPECT_EQ(Access::runSocksHTTPProbe(*provider_, closedPort, "probe-one.test", true),
            "SOCKS недоступен (errno=" + std::to_string(ECONNREFUSED) + ")");

  // A server that accepts (in the kernel) and never answers: the receive time-out ends the wait.
  timing_.probeSocketTimeoutSeconds = 0.2;
  provider_ = PacketTunnelProvider::create(host_, clock_, timing_);
  Listener silent;
  ASSERT_TRUE(silent.bound);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Access::runSocksHTTPProbe(*provider_, silent.port, "probe-one.test", true),
            "SOCKS5 handshake failed");
  // Ten times the 0.2 s time-out, which leaves room for a slow machine but still catches a wait
  // without a limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(RecoveryTest, ProbeReportsASocketThatCannotBeMade) {
  // No descriptor left for the probe's socket: the limit is lowered to the lowest free number.
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
  // dup returns the lowest unused number. The limit is one above the highest number allowed, so if
  // 12 is the lowest free one, a limit of 12 permits 0 to 11, all of them taken.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges.
  rlimit lowered = previous;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto result = Access::runSocksHTTPProbe(*provider_, socks_.port(), "probe-one.test", true);
  // Restored before the result is checked, so that nothing but the probe runs short of
  // descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
  EXPECT_EQ(result, "socket errno=" + std::to_string(EMFILE));
}

TEST(ProbeIo, SendAllAndReceiveExactlyLoopAndStopAtTheEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(EgressProbe::sendAll(pair[0], {}));
  // No data is waiting on this blocking socket, so a count of zero or less must return before any
  // read; otherwise the test would hang here.
  EXPECT_EQ(EgressProbe::receiveExactly(pair[1], 0), Bytes{});
  EXPECT_EQ(EgressProbe::receiveExactly(pair[1], -3), Bytes{});

  // Six bytes arriving in three pieces are gathered into one answer.
  std::thread writer([fd = pair[0]] {
    // The pauses make it likely that the pieces arrive in separate reads, which a single recv call
    // would not gather.
    for (const char* piece : {"ab", "cd", "ef"}) {
      ::send(fd, piece, 2, 0);
      std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_EQ(EgressProbe::receiveExactly(pair[1], 6), Bytes({'a', 'b', 'c', 'd', 'e', 'f'}));
  writer.join();

  // A peer that closes after fewer bytes than asked for: no value, and no signal on send.
  ::send(pair[0], "xy", 2, 0);
  ::close(pair[0]);
  // Two of the three bytes did arrive, but a partial answer is dropped and not returned.
  EXPECT_EQ(EgressProbe::receiveExactly(pair[1], 3), std::nullopt);
  // With the peer closed, an ordinary send would raise SIGPIPE and end the whole test process.
  EXPECT_FALSE(EgressProbe::sendAll(pair[1], {1, 2, 3}));
  ::close(pair[1]);
}

// --- the egress check --------------------------------------------------------------------------

TEST_F(RecoveryTest, EgressCheckStopsAtTheFirstTargetThatAnswers) {
  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  bool passed = false;
  // The check runs on the engine queue. sync waits for it, so the local variable captured by
  // reference is still alive and already set when it is read.
  Access::engineQueue(*provider_)->sync([&] { passed = Access::verifyEgress(*provider_, 5.0); });
  EXPECT_TRUE(passed);
  EXPECT_EQ(socks_.targets(), std::vector<std::string>{"probe-one.test"});

  // Only the resolver answers: each pass tries the targets in order.
  socks_.setScript(closingBeforeHttpAnswer());
  // Overrides the general script for this one target, so the two names fail and the address
  // answers.
  socks_.setScriptFor("127.0.0.7", {});
  Access::engineQueue(*provider_)->sync([&] { passed = Access::verifyEgress(*provider_, 5.0); });
  EXPECT_TRUE(passed);
  // The server keeps the targets of both checks: the first entry belongs to the check above, the
  // other three to this one.
  EXPECT_EQ(socks_.targets(), (std::vector<std::string>{"probe-one.test", "probe-one.test",
                                                        "probe-two.test", "127.0.0.7"}));
}

TEST_F(RecoveryTest, EgressCheckFailsAfterItsDeadlineOrAtOnceWhenTheTunnelIsDown) {
  // Starts as true, so that a false afterwards can only come from the check.
  bool passed = true;
  Access::engineQueue(*provider_)->sync([&] { passed = Access::verifyEgress(*provider_, 5.0); });
  EXPECT_FALSE(passed) << "no tunnel runs";
  EXPECT_TRUE(socks_.exchanges().empty());

  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  socks_.setScript(closingBeforeHttpAnswer());
  const auto began = std::chrono::steady_clock::now();
  Access::engineQueue(*provider_)->sync([&] { passed = Access::verifyEgress(*provider_, 0.3); });
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_FALSE(passed);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  const auto targets = socks_.targets();
  // Three targets make one pass, so a fourth entry proves that a second one began. The assertion
  // also protects the begin() + 4 below.
  ASSERT_GE(targets.size(), 4u) << "more than one pass";
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 4),
            (std::vector<std::string>{"probe-one.test", "probe-two.test", "127.0.0.7",
                                      "probe-one.test"}));
}

// --- relaunching -------------------------------------------------------------------------------

// A host configuration whose only listener is a SOCKS inbound on `port`: it leaves the built-in
// configuration's health port to the test, which can hold it to make a built-in launch fail.
std::string hostConfigListeningOn(int port) {
  // The freedom outbound connects directly, so this configuration names no VLESS server and needs
  // none to start.
  return nlohmann::json{
      {"inbounds",
       {{{"tag", "tun-in"}, {"protocol", "tun"}, {"settings", {{"name", "xray0"}}}},
        {{"tag", "socks-in"},
         {"protocol", "socks"},
         {"listen", "127.0.0.1"},
         {"port", port},
         {"settings", {{"auth", "noauth"}}}}}},
      {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}}
      .dump();
}

TEST_F(RecoveryTest, RelaunchReplacesTheEngineOnTheSameDescriptors) {
  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  const int engineFd = provider_->engineFd();
  const int packetFd = provider_->packetFd();

  bool ok = true;
  Access::engineQueue(*provider_)->sync([&] {
    // The link is refused before the running engine is touched, which is why the old engine, its
    // link and its health port must all still be there afterwards.
    ok = Access::relaunchXray(*provider_, "vless://not a link");
  });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(provider_->xrayStarted()) << "the running engine is left alone";
  EXPECT_EQ(provider_->activeVlessUri(), kLink);
  EXPECT_TRUE(acceptsConnections(PacketTunnelProvider::kDefaultHealthSocksPort));

  Access::engineQueue(*provider_)->sync([&] { ok = Access::relaunchXray(*provider_, kOtherLink); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(provider_->xrayStarted());
  EXPECT_EQ(provider_->activeVlessUri(), kOtherLink);
  // The numbers must not change: the bridge goes on using its end of the pair while the engine at
  // the other end is replaced.
  EXPECT_EQ(provider_->engineFd(), engineFd);
  EXPECT_EQ(provider_->packetFd(), packetFd);
  EXPECT_TRUE(acceptsConnections(PacketTunnelProvider::kDefaultHealthSocksPort));
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt(), 0) << "a bare relaunch records nothing";
}

TEST_F(RecoveryTest, SuccessfulRelaunchIsRecordedAndLogged) {
  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  const double before = clock_->now();
  Access::engineQueue(*provider_)->sync([&] {
    // The reason is copied into the log line as it stands; nothing here measures 75 seconds.
    Access::performEngineRelaunch(*provider_, kLink, "wake-75s");
  });
  settle();
  EXPECT_EQ(recoveryLines(),
            (std::vector<std::string>{"NWPathMonitor started", "engine restarted after wake-75s"}));
  // The clock read before and after brackets the recorded time, so no exact value is needed.
  EXPECT_GE(provider_->lastEnginePathRelaunchAt(), before);
  EXPECT_LE(provider_->lastEnginePathRelaunchAt(), clock_->now());
}

class FailingRelaunch : public RecoveryTest {
 protected:
  // Starts on kLink with a host configuration listening on a port of its own, and holds the
  // built-in health port, so that a relaunch onto kOtherLink cannot start.
  void SetUp() override {
    RecoveryTest::SetUp();
    // The host configuration belongs to kLink alone. For kOtherLink the provider builds its own,
    // which needs the held health port, so that launch fails while one for kLink can still
    // succeed.
    ASSERT_EQ(start(Options{{{"vlessConfig", kLink},
                             {"xrayConfig", hostConfigListeningOn(hostPort_)},
                             {"healthSocksPort", socks_.port()}}}),
              std::nullopt);
    ASSERT_TRUE(healthPortHolder_.bound) << "the built-in health port is taken";
  }

  // Relaunches onto kOtherLink; when it returns, the first attempt has failed and the old
  // engine is gone.
  void relaunchOntoOtherLink() {
    // sync covers only the first attempt; the retry comes after a delay, which gives a test time
    // to change the conditions for it.
    Access::engineQueue(*provider_)->sync([&] {
      Access::performEngineRelaunch(*provider_, kOtherLink, "path-recovery-12s");
    });
    EXPECT_FALSE(provider_->xrayStarted());
    EXPECT_EQ(provider_->activeVlessUri(), kLink) << "still names the last engine that started";
  }

  const int hostPort_ = engine::testing::freeLoopbackPort();
  // Bound when the fixture is constructed and held until it is destroyed, so the port is taken
  // before SetUp starts the engine and stays taken during the retry.
  Listener healthPortHolder_{PacketTunnelProvider::kDefaultHealthSocksPort};
};

TEST_F(FailingRelaunch, RetriesOnceWithTheLastServerThatStarted) {
  relaunchOntoOtherLink();
  ASSERT_TRUE(waitForLine("engine restart failed (path-recovery-12s) — retry once in 2s"));
  ASSERT_TRUE(platform::testing::eventually([&] { return provider_->xrayStarted(); }, 5s));
  // The retry uses the active link and not the requested one, which could only fail again on the
  // held port.
  EXPECT_EQ(provider_->activeVlessUri(), kLink);
  EXPECT_TRUE(acceptsConnections(hostPort_)) << "the host configuration runs again";
  settle();
  EXPECT_GT(provider_->lastEnginePathRelaunchAt(), 0);
  EXPECT_TRUE(host_->cancellations().empty());
  // A successful retry sets the relaunch time but adds no "engine restarted" line.
  EXPECT_EQ(recoveryLines(), (std::vector<std::string>{
                                 "NWPathMonitor started",
                                 "engine restart failed (path-recovery-12s) — retry once in 2s"}));
}

TEST_F(FailingRelaunch, SecondFailureGivesTheTunnelUp) {
  relaunchOntoOtherLink();
  // Has to happen between the two attempts: before the first one the old engine still holds this
  // port, and after the delay the retry would take it.
  Listener hostPortHolder(hostPort_);  // the retry cannot start either
  ASSERT_TRUE(hostPortHolder.bound);
  ASSERT_TRUE(host_->waitForCancellations(1, 5s));
  EXPECT_EQ(host_->cancellations().front(),
            TunnelFailure::engineStartFailed("xray", "Не удалось восстановиться после смены сети"));
  EXPECT_EQ(recoveryLines(), (std::vector<std::string>{
                                 "NWPathMonitor started",
                                 "engine restart failed (path-recovery-12s) — retry once in 2s",
                                 "engine restart failed after retry (path-recovery-12s)"}));
  EXPECT_FALSE(provider_->xrayStarted());
  // Neither failed attempt may set the time, or the cool-down would count from a relaunch that
  // never took place.
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt(), 0);
}

TEST_F(FailingRelaunch, StopDuringTheWaitLeavesNothingToRetry) {
  relaunchOntoOtherLink();
  stop();
  // Waits past the moment at which the retry would have run, so that its absence means something.
  settle(timing_.relaunchRetryDelaySeconds + 0.2);
  EXPECT_FALSE(provider_->xrayStarted());
  EXPECT_FALSE(acceptsConnections(hostPort_)) << "no engine was started after the stop";
  EXPECT_TRUE(host_->cancellations().empty());
  const auto lines = recoveryLines();
  // The prefix also matches "engine restarted after", so exactly one line, the notice of the first
  // failure, rules out both a second failure and a late success.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.starts_with("engine restart"); }),
      1);
}

}  // namespace
