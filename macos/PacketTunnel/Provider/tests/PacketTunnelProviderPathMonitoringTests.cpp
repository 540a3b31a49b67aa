// Watching the network path: the fingerprints, the decision table for each change, the debounce,
// the warm-up after connecting and the cool-down after a relaunch.
#include "ProviderTestAccess.h"
#include "RecoveryTestSupport.h"
#include "engine_library.h"

namespace {

using namespace provider_test;
using platform::InterfaceType;
using platform::NetworkPath;
using platform::PathStatus;
using Lines = std::vector<std::string>;

TEST(PathFingerprint, NamesStatusFamiliesAndInterfaceKindsInAFixedOrder) {
  struct Case {
    NetworkPath path;
    const char* types;
    const char* stable;
  };
  // The second case lists its interfaces in reverse, so the report's own order cannot pass for a
  // change. A path with only cellular names no kind, although its status and address family still
  // appear, and a status outside the enumeration reads "unknown".
  const Case cases[] = {
      {satisfiedPath({InterfaceType::wifi}, true), "wifi", "satisfied|v4v6|wifi"},
      {satisfiedPath({InterfaceType::other, InterfaceType::loopback, InterfaceType::wiredEthernet,
                      InterfaceType::wifi}),
       "wifi,ethernet,loopback,other", "satisfied|v4|wifi,ethernet,loopback,other"},
      {satisfiedPath({InterfaceType::cellular}), "", "satisfied|v4|"},
      {{PathStatus::unsatisfied, false, false, {}}, "", "unsatisfied||"},
      {{PathStatus::requiresConnection, false, true, {InterfaceType::other}},
       "other",
       "requiresConnection|v6|other"},
      {{static_cast<PathStatus>(42), true, false, {InterfaceType::wifi}},
       "wifi",
       "unknown|v4|wifi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Access::pathIfaceTypesFingerprint(c.path), c.types) << c.stable;
    EXPECT_EQ(Access::stablePathFingerprint(c.path), c.stable);
  }
}

// Outage lengths come from moving clock_, whereas the debounce is waited out by settling. A test
// can thus play a long outage quickly, but has to settle before it looks at a decision.
class PathMonitoringTest : public RecoveryTest {
 protected:
  // Starts with the host on `initial` and lets the monitor take its first report; then moves the
  // clock `sinceConnected` seconds past the connection.
  void startOn(const NetworkPath& initial, double sinceConnected = 100) {
    // Set before the start, so that the monitor's first report is this path and becomes the
    // baseline for later changes.
    host_->setNetworkPath(initial);
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(startProbingScriptedServer(), std::nullopt);
    settle();
    clock_->advance(sinceConnected);
  }

  // The path changes `after` seconds from now (on the provider's clock).
  void change(const NetworkPath& path, double after = 0) {
    // The clock moves before the path does, so the provider sees the new path at the later time
    // and an outage ended by this change lasts at least `after` seconds.
    clock_->advance(after);
    setPath(path);
  }

  // Waits out the debounce and whatever decision and relaunch it leads to.
  void settleDecision() { settle(timing_.pathRelaunchDebounce + 0.1); }

  // Removes the start line only when it comes first, so a monitor started a second time would
  // still show in the comparison.
  Lines linesAfterStart() const {
    auto lines = recoveryLines();
    if (!lines.empty() && lines.front() == "NWPathMonitor started") lines.erase(lines.begin());
    return lines;
  }
};

struct Change {
  // Seconds since the previous change, not since the start: steps of 0, 4 and 8.7 put the last one
  // 12.7 seconds after the first.
  double after;
  NetworkPath path;
};

struct PathCase {
  const char* name;
  NetworkPath initial;
  double sinceConnected;
  std::vector<Change> changes;
  // The complete expected log in order, without the monitor's start line. Its last entry also
  // tells the test whether a relaunch must have been recorded.
  Lines lines;
};

// GoogleTest finds this by its name and argument types and prints the case name for a parameter
// instead of its raw bytes.
void PrintTo(const PathCase& pathCase, std::ostream* out) {
  *out << pathCase.name;
}

class PathDecision : public PathMonitoringTest, public ::testing::WithParamInterface<PathCase> {};

// Differs from kNoNetwork in status, so it logs a change of its own, yet it is no usable path
// either and does not end an outage.
const NetworkPath kNeedsConnection = {PathStatus::requiresConnection, false, false, {}};

TEST_P(PathDecision, LogsAndRelaunchesExactlyAsTheRulesSay) {
  const auto& param = GetParam();
  startOn(param.initial, param.sinceConnected);
  for (const auto& step : param.changes) change(step.path, step.after);
  settleDecision();
  EXPECT_EQ(linesAfterStart(), param.lines);
  const bool relaunched =
      !param.lines.empty() && param.lines.back().starts_with("engine restarted");
  // The time stays 0 until a relaunch succeeds, so it must be set exactly when the last expected
  // line reports one.
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt() > 0, relaunched);
  EXPECT_TRUE(provider_->xrayStarted());
}

// An unchanged fingerprint logs nothing. A return to the same interface kinds is skipped whatever
// changed besides them, for example IPv6. A new kind leads to a relaunch only after a long enough
// outage: 5 s is too short, 9 s is enough. The reason shows whole seconds, cut and not rounded, so
// 4 + 8.7 = 12.7 s reads "12s". In the warm-up case the network returns 72 s after connecting and
// even a 12 s outage is skipped; the other cases begin at 100 s.
INSTANTIATE_TEST_SUITE_P(
    Provider, PathDecision,
    ::testing::Values(
        PathCase{"firstReportOnly", kWifi, 100, {}, {}},
        PathCase{"anotherWifiOfTheSameKind", kWifi, 100, {{3, kWifi}}, {}},
        PathCase{"wifiBackAfterFiveSeconds",
                 kWifi,
                 100,
                 {{0, kNoNetwork}, {5, kWifi}},
                 {"networkPathChanged unsatisfied||", "networkPathChanged satisfied|v4|wifi",
                  "skip Xray restart: same iface types (wifi)"}},
        PathCase{"wifiGainsIPv6",
                 kWifi,
                 100,
                 {{1, satisfiedPath({InterfaceType::wifi}, true)}},
                 {"networkPathChanged satisfied|v4v6|wifi",
                  "skip Xray restart: same iface types (wifi)"}},
        PathCase{"ethernetAfterFiveSeconds",
                 kWifi,
                 100,
                 {{0, kNoNetwork}, {5, kEthernet}},
                 {"networkPathChanged unsatisfied||", "networkPathChanged satisfied|v4|ethernet",
                  "skip Xray restart: satisfied path churn without outage"}},
        PathCase{"ethernetWithoutOutage",
                 kWifi,
                 100,
                 {{1, kEthernet}},
                 {"networkPathChanged satisfied|v4|ethernet",
                  "skip Xray restart: satisfied path churn without outage"}},
        // An outage keeps its first moment: 4 s, then another unsatisfied report, then 8.7 s.
        PathCase{"ethernetAfterTwelveSeconds",
                 kWifi,
                 100,
                 {{0, kNoNetwork}, {4, kNeedsConnection}, {8.7, kEthernet}},
                 {"networkPathChanged unsatisfied||", "networkPathChanged requiresConnection||",
                  "networkPathChanged satisfied|v4|ethernet",
                  "engine restarted after path-recovery-12s"}},
        // Unsatisfied at first, so no kind is known: coming back on Wi-Fi counts as a change.
        PathCase{"firstReportUnsatisfied",
                 kNoNetwork,
                 100,
                 {{0, kNeedsConnection}, {9, kWifi}},
                 {"networkPathChanged requiresConnection||", "networkPathChanged satisfied|v4|wifi",
                  "engine restarted after path-recovery-9s"}},
        PathCase{"duringWarmup",
                 kWifi,
                 60,
                 {{0, kNoNetwork}, {12, kEthernet}},
                 {"networkPathChanged unsatisfied||", "networkPathChanged satisfied|v4|ethernet",
                  "skip path relaunch during warmup"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(PathMonitoringTest, ReachableEngineIsNotRelaunchedAgainWithinTheCooldown) {
  startOn(kWifi);
  // Plays one whole outage and settles, so its decision is finished before the next begins. The
  // returning kind alternates between the calls; otherwise the same-kind rule would skip the
  // relaunch before the cool-down mattered.
  auto outage = [&](double seconds, const NetworkPath& back) {
    change(kNoNetwork);
    change(back, seconds);
    settleDecision();
  };
  outage(10, kEthernet);
  const double firstRelaunch = provider_->lastEnginePathRelaunchAt();
  ASSERT_GT(firstRelaunch, 0);

  outage(20, kWifi);  // about 20 s after the last relaunch, traffic still gets out
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt(), firstRelaunch);
  // Ethernet counts as a change here only because the skipped return to Wi-Fi still replaced the
  // remembered kind.
  outage(30, kEthernet);  // about 50 s after it
  const double secondRelaunch = provider_->lastEnginePathRelaunchAt();
  EXPECT_GT(secondRelaunch, firstRelaunch);

  socks_.setScript(closingBeforeHttpAnswer());  // traffic no longer gets out
  // Only about 9 s after the second relaunch, so well inside the cool-down. The failing probe is
  // what lets this relaunch through.
  outage(9, kWifi);
  EXPECT_GT(provider_->lastEnginePathRelaunchAt(), secondRelaunch);

  EXPECT_EQ(
      linesAfterStart(),
      (Lines{"networkPathChanged unsatisfied||", "networkPathChanged satisfied|v4|ethernet",
             "engine restarted after path-recovery-10s", "networkPathChanged unsatisfied||",
             "networkPathChanged satisfied|v4|wifi",
             "skip Xray path relaunch (cooldown, server reachable)",
             "networkPathChanged unsatisfied||", "networkPathChanged satisfied|v4|ethernet",
             "engine restarted after path-recovery-30s", "networkPathChanged unsatisfied||",
             "networkPathChanged satisfied|v4|wifi", "engine restarted after path-recovery-9s"}));
  // The lines carry text alone; the level has to be read from the records.
  const auto records = log_.records();
  auto cooldown = std::find_if(records.begin(), records.end(), [](const auto& record) {
    return record.line == "skip Xray path relaunch (cooldown, server reachable)";
  });
  ASSERT_NE(cooldown, records.end());
  EXPECT_EQ(cooldown->level, platform::LogLevel::debug);
}

TEST_F(PathMonitoringTest, AnOutageWithinTheDebounceDropsThePendingRelaunch) {
  timing_.pathRelaunchDebounce = 0.4;
  // The timing is handed over at creation, so the provider is made again for the changed debounce
  // to apply.
  provider_ = PacketTunnelProvider::create(host_, clock_, timing_);
  startOn(kWifi);
  change(kNoNetwork);
  change(kEthernet, 12);  // qualifies; decided 0.4 s later unless something intervenes
  change(kNoNetwork);
  settleDecision();
  EXPECT_TRUE(socks_.exchanges().empty()) << "no decision ran";
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt(), 0);

  // Logged as 15 s and not 27 s, because the ethernet report ended the first outage although its
  // relaunch was dropped. That report also became the remembered kind, so Wi-Fi is a change.
  change(kWifi, 15);  // the outage counts from its own start
  settleDecision();
  EXPECT_EQ(linesAfterStart(),
            (Lines{"networkPathChanged unsatisfied||", "networkPathChanged satisfied|v4|ethernet",
                   "networkPathChanged unsatisfied||", "networkPathChanged satisfied|v4|wifi",
                   "engine restarted after path-recovery-15s"}));
}

TEST_F(PathMonitoringTest, NothingHappensWhenTheEngineIsDownAtDecisionTime) {
  startOn(kWifi);
  // The engine and the provider's flag are changed together on the engine queue, and sync returns
  // only when both are done, so no path change can meet a half-stopped state.
  Access::engineQueue(*provider_)->sync([&] {
    XrayStop();
    PacketTunnelProviderTestAccess::setEngineStarted(*provider_, false);
  });
  change(kNoNetwork);
  change(kEthernet, 12);
  settleDecision();
  EXPECT_TRUE(socks_.exchanges().empty());
  EXPECT_FALSE(provider_->xrayStarted());
  EXPECT_EQ(provider_->lastEnginePathRelaunchAt(), 0);
}

TEST_F(PathMonitoringTest, StopEndsMonitoringAndAPendingRelaunchAndAStartBeginsAfresh) {
  timing_.pathRelaunchDebounce = 0.3;
  provider_ = PacketTunnelProvider::create(host_, clock_, timing_);
  startOn(kWifi);
  change(kNoNetwork);
  change(kEthernet, 12);
  // Comes within the 0.3 s debounce, while the relaunch for the 12 s outage is still pending.
  stop();
  settleDecision();
  ASSERT_EQ(host_->pathMonitors().size(), 1u);
  EXPECT_TRUE(host_->pathMonitors().front()->isCancelled());
  change(kWifi);  // no monitor listens any more
  EXPECT_TRUE(socks_.exchanges().empty());

  // Clears the first run's lines, so that the second monitor's start line is again the first one
  // and linesAfterStart can remove it.
  log_.clear();
  startOn(kEthernet);
  ASSERT_EQ(host_->pathMonitors().size(), 2u);
  change(kNoNetwork);
  change(kEthernet, 12);
  settleDecision();
  // The new monitor's first report set a fresh baseline (ethernet), so ethernet is the same kind.
  EXPECT_EQ(linesAfterStart(),
            (Lines{"networkPathChanged unsatisfied||", "networkPathChanged satisfied|v4|ethernet",
                   "skip Xray restart: same iface types (ethernet)"}));
}

}  // namespace
