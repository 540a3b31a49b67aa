// Sleep and wake: the tunnel stays up across sleep; after a wake the provider waits for a usable
// path, then keeps or relaunches the engine by the sleep's length and by whether traffic gets out.
#include <future>

#include "RecoveryTestSupport.h"

namespace {

using namespace provider_test;
using Lines = std::vector<std::string>;

class SleepWakeTest : public RecoveryTest {
 protected:
  void SetUp() override {
    RecoveryTest::SetUp();
    ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
    settle();
    log_.clear();
  }

  void sleepFor(double seconds) {
    std::promise<void> completed;
    provider_->sleep([&completed] { completed.set_value(); });
    // Completed before sleep() returned: nothing waits for the bookkeeping.
    EXPECT_EQ(completed.get_future().wait_for(0s), std::future_status::ready);
    drain(Access::nwPathQueue(*provider_));
    clock_->advance(seconds);
  }

  // Waits for the first poll and whatever check and relaunch follow it.
  void wakeAndSettle() {
    provider_->wake();
    settle(timing_.wakeFirstPollDelay + 0.1);
  }

  // The least real time that polling takes to use up its budget.
  double fullWaitSeconds() const { return timing_.wakeFirstPollDelay + timing_.wakeNetworkWaitMax; }

  // Polls slow enough for the test to act between them, with a budget it never uses up.
  void restartWithSlowPolls() {
    stop();
    timing_.wakePollInterval = 0.05;
    timing_.wakeNetworkWaitMax = 20;
    provider_ = PacketTunnelProvider::create(host_, clock_, timing_);
    ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
    settle();
  }
};

TEST_F(SleepWakeTest, ShortSleepKeepsAnEngineThatStillGetsTrafficOut) {
  sleepFor(30.4);
  wakeAndSettle();
  EXPECT_EQ(recoveryLines(), (Lines{"sleepTunnel (system power event)", "wakeTunnel after 30s",
                                    "wake: egress ok, engine kept"}));
  EXPECT_EQ(socks_.targets(), Lines{"probe-one.test"});
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt(), 0);
  EXPECT_TRUE(provider_->xrayStarted());
}

TEST_F(SleepWakeTest, ShortSleepRelaunchesAnEngineWhoseTrafficNoLongerGetsOut) {
  socks_.setScript(closingBeforeHttpAnswer());
  sleepFor(30);
  wakeAndSettle();
  EXPECT_EQ(recoveryLines(), (Lines{"sleepTunnel (system power event)", "wakeTunnel after 30s",
                                    "engine restarted after wake-30s"}));
  EXPECT_GT(provider_->lastEnginePathRelaunchAt(), 0);
}

TEST_F(SleepWakeTest, LongSleepRelaunchesWithoutProbing) {
  sleepFor(7200.9);
  wakeAndSettle();
  EXPECT_EQ(recoveryLines(), (Lines{"sleepTunnel (system power event)", "wakeTunnel after 7200s",
                                    "engine restarted after wake-7200s"}));
  EXPECT_TRUE(socks_.exchanges().empty());
}

TEST_F(SleepWakeTest, WakeWithoutSleepNoticeCountsAsNoSleep) {
  wakeAndSettle();
  EXPECT_EQ(recoveryLines(), (Lines{"wakeTunnel after 0s", "wake: egress ok, engine kept"}));
}

TEST_F(SleepWakeTest, WithoutNetworkTheWaitEndsAfterItsBudget) {
  setPath(kNoNetwork);
  socks_.setScript(closingBeforeHttpAnswer());
  sleepFor(10);
  const auto woke = std::chrono::steady_clock::now();
  provider_->wake();
  ASSERT_TRUE(waitForLine("engine restarted after wake-10s"));
  // Forty-one polls, each at least one poll interval after the one before.
  EXPECT_GE(std::chrono::steady_clock::now() - woke,
            std::chrono::duration<double>(fullWaitSeconds()));
  EXPECT_FALSE(socks_.exchanges().empty()) << "a short sleep still probes before relaunching";

  log_.clear();
  sleepFor(3600);
  provider_->wake();
  ASSERT_TRUE(waitForLine("engine restarted after wake-3600s"));
}

TEST_F(SleepWakeTest, WithoutPathMonitorThePathNeverCountsAsSatisfied) {
  stop();
  host_->withholdPathMonitors(true);
  provider_ = PacketTunnelProvider::create(host_, clock_, timing_);
  ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
  settle();
  const auto woke = std::chrono::steady_clock::now();
  provider_->wake();
  ASSERT_TRUE(waitForLine("wake: egress ok, engine kept"));
  EXPECT_GE(std::chrono::steady_clock::now() - woke,
            std::chrono::duration<double>(fullWaitSeconds()));
}

TEST_F(SleepWakeTest, SatisfiedPathEndsTheWaitAtTheNextPoll) {
  restartWithSlowPolls();
  setPath(kNoNetwork);
  provider_->wake();
  settle(0.3);
  EXPECT_TRUE(socks_.exchanges().empty()) << "still waiting for the network";
  setPath(kWifi);
  ASSERT_TRUE(waitForLine("wake: egress ok, engine kept", 2s));
}

TEST_F(SleepWakeTest, SleepNoticeCancelsPollingAndTheNextWakeStartsItAgain) {
  restartWithSlowPolls();
  setPath(kNoNetwork);
  provider_->wake();
  settle(0.2);
  sleepFor(5);
  setPath(kWifi);
  settle(0.3);
  EXPECT_TRUE(socks_.exchanges().empty()) << "the polling was cancelled";

  provider_->wake();
  ASSERT_TRUE(waitForLine("wake: egress ok, engine kept", 2s));
  const auto lines = log_.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "wakeTunnel after 5s"), lines.end());
}

TEST_F(SleepWakeTest, StopEndsThePolling) {
  setPath(kNoNetwork);
  sleepFor(120);
  provider_->wake();
  settle(0.05);
  stop();
  settle(fullWaitSeconds() + 0.2);
  EXPECT_TRUE(socks_.exchanges().empty());
  EXPECT_EQ(recoveryLines(), (Lines{"networkPathChanged unsatisfied||",
                                    "sleepTunnel (system power event)", "wakeTunnel after 120s"}));
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt(), 0);
}

}  // namespace
