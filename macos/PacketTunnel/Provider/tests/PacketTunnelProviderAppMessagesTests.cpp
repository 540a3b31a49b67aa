// The host application's messages, byte for byte: status and stats replies, echoes of anything
// else, the engine restart with its egress check, and the switch to another server.
#include <future>

#include "ProviderTestAccess.h"
#include "RecoveryTestSupport.h"

namespace {

using namespace provider_test;
using Bytes = std::vector<std::uint8_t>;
using Reply = std::optional<Bytes>;

Bytes bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

// Fixture that sends requests to a provider and keeps a reply counter for each answered one, so
// that a duplicate reply fails the test even when it comes after send() has returned.
class AppMessageTest : public RecoveryTest {
 protected:
  // Sends a request and waits for its one reply.
  Reply send(const Bytes& request, std::chrono::seconds timeout = 10s) {
    // The promise and the counter are shared with the handler because a reply may come after the
    // timeout, when this call's locals are gone.
    auto replies = std::make_shared<std::promise<Reply>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto result = replies->get_future();
    provider_->handleAppMessage(request, [replies, count](Reply reply) {
      // Only the first reply fulfils the promise, since a second set_value would throw. Later
      // replies just raise the counter, which TearDown reads.
      if (count->fetch_add(1) == 0) replies->set_value(std::move(reply));
    });
    if (result.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return std::nullopt;
    }
    replyCounts_.push_back(count);
    return result.get();
  }
  Reply send(std::string_view request) { return send(bytesOf(request)); }

  void TearDown() override {
    // The base teardown runs first, so that a second reply sent while it runs is counted too.
    RecoveryTest::TearDown();
    for (const auto& count : replyCounts_) EXPECT_EQ(count->load(), 1) << "one reply per request";
  }

  std::vector<std::shared_ptr<std::atomic<int>>> replyCounts_;
};

// The requests are near misses of the real ones: a trailing newline or space, a leading space,
// another letter case. They show that matching is exact, and the invalid UTF-8 shows that an echo
// does not pass through a text conversion that would alter it.
TEST_F(AppMessageTest, AnythingButTheFourRequestsComesBackUnchanged) {
  const Bytes requests[] = {bytesOf("status\n"),
                            bytesOf("STATUS"),
                            bytesOf(" stats"),
                            bytesOf("restartEngine "),
                            bytesOf("switchserver:vless://x"),
                            Bytes{},
                            Bytes{0xC3, 0x28, 's', 't'},           // not UTF-8
                            Bytes{'s', 't', 'a', 't', 's', 0xFF},  // not UTF-8 either
                            bytesOf("привет")};
  for (const auto& request : requests) {
    const auto reply = send(request);
    ASSERT_TRUE(reply.has_value()) << "an empty request gets an empty reply, not none";
    EXPECT_EQ(*reply, request);
  }
}

TEST_F(AppMessageTest, StatusReportsBothFlags) {
  EXPECT_EQ(send("status"), bytesOf(R"({"running":false,"xrayStarted":false})"));
  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  const auto reply = send("status");
  EXPECT_EQ(reply, bytesOf(R"({"running":true,"xrayStarted":true})"));
  // Without spaces or a line end the length adds up to 35: two braces, a comma and two colons make
  // 5, the quoted names 9 and 13, and the two values 4 each.
  EXPECT_EQ(reply->size(), 35u);
}

TEST_F(AppMessageTest, StatsCountBytesAndWholeSecondsSinceConnecting) {
  EXPECT_EQ(send("stats"), bytesOf(R"({"uploadBytes":0,"downloadBytes":0,"connectionSeconds":0})"))
      << "before the engine has ever started";
  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  EXPECT_EQ(send("stats"), bytesOf(R"({"uploadBytes":0,"downloadBytes":0,"connectionSeconds":0})"));

  // The first value is the largest 64-bit unsigned number. Read as signed, the two would print as
  // -1 and -616, and as doubles both would round to 2^64, so the exact digits below rule out
  // either conversion.
  PacketTunnelProviderTestAccess::setByteCounters(*provider_, 18446744073709551615u,
                                                  18446744073709551000u);
  // The fraction is cut off, not rounded: 42.9 seconds are reported as 42.
  clock_->advance(42.9);
  EXPECT_EQ(send("stats"),
            bytesOf(R"({"uploadBytes":18446744073709551615,)"
                    R"("downloadBytes":18446744073709551000,"connectionSeconds":42})"));
  // The elapsed time is now 42.9 - 3600 = -3557.1 seconds, which has to be reported as 0 and not
  // as a negative number.
  clock_->advance(-3600);  // the clock was set back before the connection
  EXPECT_EQ(send("stats"),
            bytesOf(R"({"uploadBytes":18446744073709551615,)"
                    R"("downloadBytes":18446744073709551000,"connectionSeconds":0})"));
}

// Covers three outcomes in turn: no tunnel, a relaunch with working egress, and a relaunch whose
// egress check fails. The last answers "failed" although the new engine runs, so that reply alone
// does not mean the engine is down.
TEST_F(AppMessageTest, RestartRelaunchesAndReportsWhetherTrafficGetsOut) {
  EXPECT_EQ(send("restartEngine"), bytesOf("failed")) << "no tunnel runs";
  EXPECT_TRUE(recoveryLines().empty());

  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  const double before = clock_->now();
  EXPECT_EQ(send("restartEngine"), bytesOf("ok"));
  // recordEngineRelaunch stores its time on the path queue, so the reply may arrive before the
  // value is there to read.
  settle();
  EXPECT_GE(provider_->lastEnginePathRelaunchAt(), before);

  socks_.setScript(closingBeforeHttpAnswer());
  EXPECT_EQ(send("restartEngine"), bytesOf("failed"));
  EXPECT_TRUE(provider_->xrayStarted()) << "the new engine stays";
  EXPECT_EQ(send("status"), bytesOf(R"({"running":true,"xrayStarted":true})"));

  // "NWPathMonitor started" occurs once in spite of two restarts: a relaunch replaces the engine
  // only and leaves the path monitor from the start running.
  EXPECT_EQ(recoveryLines(),
            (std::vector<std::string>{"NWPathMonitor started", "host restartEngine: egress ok",
                                      "host restartEngine: egress still failing"}));
  for (const auto& record : log_.records()) {
    if (record.line.starts_with("host restartEngine")) {
      EXPECT_EQ(record.level, platform::LogLevel::notice);
    }
  }
}

TEST_F(AppMessageTest, RestartWhoseRelaunchFailsAnswersFailed) {
  // A long pause between the old engine's stop and the new start, in which the test takes the
  // health port the new engine needs.
  timing_.relaunchPauseSeconds = 0.5;
  // The provider receives its timing through create(), so the changed pause takes effect only in a
  // new provider.
  provider_ = PacketTunnelProvider::create(host_, clock_, timing_);
  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  std::promise<Reply> answered;
  provider_->handleAppMessage(bytesOf("restartEngine"),
                              [&answered](Reply reply) { answered.set_value(std::move(reply)); });
  std::optional<Listener> holder;
  // Binding fails as long as the old engine holds the port. Each attempt destroys the previous
  // listener and tries again, until one succeeds within the half-second pause; from then on the
  // port is taken when the new engine starts.
  ASSERT_TRUE(platform::testing::eventually(
      [&] {
        holder.emplace(PacketTunnelProvider::kDefaultHealthSocksPort);
        return holder->bound;
      },
      2s));
  auto reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reply.get(), bytesOf("failed"));
  EXPECT_FALSE(provider_->xrayStarted());
  EXPECT_TRUE(socks_.exchanges().empty()) << "no egress check after a failed relaunch";
  EXPECT_TRUE(waitForLine("host restartEngine: relaunch failed"));
  const auto lines = recoveryLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "host restartEngine: relaunch failed"), 1);
  // A failed relaunch leaves the time at 0, so it does not begin the cooldown that
  // decidePathRelaunch measures from this value.
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt(), 0);
}

TEST_F(AppMessageTest, SwitchMovesTheTunnelToAnotherServer) {
  EXPECT_EQ(send("switchServer:"), bytesOf("failed"));
  EXPECT_TRUE(host_->settingsRequests().empty()) << "an empty link touches nothing";

  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  const auto requestsBefore = host_->settingsRequests().size();
  EXPECT_EQ(send("switchServer:" + kOtherLink), bytesOf("ok"));
  EXPECT_EQ(provider_->activeVlessUri(), kOtherLink);
  // One switch makes one settings request. The comparison after it is with settings built for the
  // new link, whose excluded routes depend on the server's host.
  ASSERT_EQ(host_->settingsRequests().size(), requestsBefore + 1);
  EXPECT_EQ(host_->appliedSettings(), Access::buildNetworkSettings(*provider_, kOtherLink));

  // A later restart relaunches the new server.
  EXPECT_EQ(send("restartEngine"), bytesOf("ok"));
  EXPECT_EQ(provider_->activeVlessUri(), kOtherLink);

  // Settings the platform refuses end the switch before the engine is touched.
  host_->failNetworkSettingsWith(platform::Error("NEVPNErrorDomain", 1, "refused"));
  EXPECT_EQ(send("switchServer:" + kLink), bytesOf("failed"));
  EXPECT_EQ(provider_->activeVlessUri(), kOtherLink);
  // The refusal is lifted so that the last switch can fail only for want of a running tunnel.
  host_->failNetworkSettingsWith(std::nullopt);

  stop();
  EXPECT_EQ(send("switchServer:" + kLink), bytesOf("failed")) << "no tunnel runs";
}

TEST_F(AppMessageTest, ASwitchDuringAStartPinsItsServerWithoutRacingTheStart) {
  // Both pin a resolved server address: the switch on the engine queue, the start on the
  // platform's thread. The script flags the switch's lookup without ordering the two threads, so
  // that ThreadSanitizer sees any access to the pins that no lock orders.
  std::atomic<bool> switchResolving{false};
  platform::testing::ScopedResolverScript resolver([&switchResolving](const std::string& name) {
    if (name == "switch.test") switchResolving.store(true, std::memory_order_relaxed);
    return std::vector<std::string>{name == "switch.test" ? "192.0.2.2" : "192.0.2.1"};
  });
  auto linkTo = [](const std::string& host) {
    return "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@" + host + ":9?type=tcp&security=none";
  };
  // Refused settings end both early: neither starts an engine.
  host_->failNetworkSettingsWith(platform::Error("NEVPNErrorDomain", 1, "refused"));
  std::promise<Reply> switched;
  provider_->handleAppMessage(bytesOf("switchServer:" + linkTo("switch.test")),
                              [&switched](Reply reply) { switched.set_value(std::move(reply)); });
  // Waits until the switch has begun its lookup, so that the start below overlaps with it.
  ASSERT_TRUE(platform::testing::eventually(
      [&] { return switchResolving.load(std::memory_order_relaxed); }, 5s));
  const auto error = start(Options{{{"vlessConfig", linkTo("start.test")}}});
  ASSERT_TRUE(error.has_value());
  // Code 4 is the networkSettings error: the start got as far as applying its settings, and by
  // then excludedRoutes had stored the pin. That is why both pins can be expected below although
  // neither operation succeeded.
  EXPECT_EQ(error->code, 4);
  EXPECT_EQ(switched.get_future().get(), bytesOf("failed"));
  EXPECT_EQ(provider_->pinnedNodeIPv4("switch.test"), "192.0.2.2");
  EXPECT_EQ(provider_->pinnedNodeIPv4("start.test"), "192.0.2.1");
}

// With no handler to wait on, the first two requests are observed through their effects. The last
// two have none to observe; they only must not call the empty handler, which would throw.
TEST_F(AppMessageTest, RequestsWithoutReplyHandlerAreStillCarriedOut) {
  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  provider_->handleAppMessage(bytesOf("switchServer:" + kOtherLink), nullptr);
  // relaunchXray sets the active link only after the new engine has started, so seeing it here
  // means the switch's launch is done before the restart is sent.
  ASSERT_TRUE(
      platform::testing::eventually([&] { return provider_->activeVlessUri() == kOtherLink; }, 5s));
  provider_->handleAppMessage(bytesOf("restartEngine"), nullptr);
  ASSERT_TRUE(waitForLine("host restartEngine: egress ok"));
  provider_->handleAppMessage(bytesOf("status"), nullptr);
  provider_->handleAppMessage(bytesOf("echo"), nullptr);
}

TEST_F(AppMessageTest, ProviderReleasedWithTheRestartQueuedStillAnswers) {
  // Hold the engine queue, queue a restart behind it, then let the provider go: the queue goes
  // with it, and the restart that never ran must still get its answer.
  std::promise<void> release;
  Access::engineQueue(*provider_)->async([gate = release.get_future().share()] { gate.wait(); });
  std::promise<Reply> answered;
  provider_->handleAppMessage(bytesOf("restartEngine"),
                              [&answered](Reply reply) { answered.set_value(std::move(reply)); });
  // The gate is opened from a second thread, 50 ms later, so that reset() is called with the
  // restart still waiting and the test cannot hang should reset() wait for the queue.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  provider_.reset();
  releaser.join();
  auto reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reply.get(), bytesOf("failed"));
}

}  // namespace
