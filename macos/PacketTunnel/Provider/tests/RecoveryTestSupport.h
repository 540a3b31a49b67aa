// A provider for the recovery tests: a clock the test can move, short waits, egress probe
// targets that name nothing real, and a scripted SOCKS server standing in for the engine's
// health-check inbound, so each test decides whether traffic "gets out".
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ProviderTestSupport.h"
#include "ScriptedSocksServer.h"
#include "platform/log.h"
#include "platform/product_settings.h"
#include "platform/testing/manual_clock.h"
#include "test_support.h"

namespace provider_test {

// A second server for the same tests' switches and relaunches; it is never reached either.
inline const std::string kOtherLink =
    "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@127.0.0.1:10?type=tcp&security=none#other";

inline platform::ProductSettings probeSettings() {
  platform::ProductSettings settings;
  settings.egressProbeHostNames = {"probe-one.test", "probe-two.test"};
  settings.egressProbeResolverAddress = "127.0.0.7";
  settings.egressProbeResolverHostName = "resolver.test";
  return settings;
}

inline PacketTunnelProvider::Timing shortTiming() {
  PacketTunnelProvider::Timing timing;
  timing.relaunchPauseSeconds = 0.01;
  timing.relaunchRetryDelaySeconds = 0.3;
  timing.probeSocketTimeoutSeconds = 1.0;
  timing.egressPassPauseSeconds = 0.02;
  timing.pathChangeEgressDeadline = 0.25;
  timing.wakeEgressDeadline = 0.25;
  timing.hostRestartEgressDeadline = 0.25;
  timing.pathRelaunchDebounce = 0.05;
  timing.wakeNetworkWaitMax = 0.2;  // forty polls after the first, as 20 s are at 0.5 s
  timing.wakePollInterval = 0.005;
  timing.wakeFirstPollDelay = 0.01;
  return timing;
}

// Paths as the platform reports them.
inline platform::NetworkPath satisfiedPath(std::vector<platform::InterfaceType> types,
                                           bool ipv6 = false) {
  return {platform::PathStatus::satisfied, true, ipv6, std::move(types)};
}
inline const platform::NetworkPath kWifi = satisfiedPath({platform::InterfaceType::wifi});
inline const platform::NetworkPath kEthernet =
    satisfiedPath({platform::InterfaceType::wiredEthernet});
inline const platform::NetworkPath kNoNetwork = {
    platform::PathStatus::unsatisfied, false, false, {}};

// A TCP socket listening on a loopback port (`wanted` 0 picks one), closed with the object.
struct Listener {
  explicit Listener(int wanted = 0)
      : fd(engine::testing::listenLoopback(static_cast<std::uint16_t>(wanted))),
        port(fd >= 0 ? engine::testing::localPort(fd) : 0),
        bound(fd >= 0) {}
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd;
  int port;
  bool bound;
};

inline bool acceptsConnections(int port) {
  return engine::testing::LoopbackSocket::connect(static_cast<std::uint16_t>(port), 1s).has_value();
}

class RecoveryTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    provider_ = PacketTunnelProvider::create(host_, clock_, timing_);
  }

  // Starts on `link` with the scripted server as the health-check port.
  std::optional<platform::Error> startProbingScriptedServer(const std::string& link = kLink) {
    return start(Options{{{"vlessConfig", link}, {"healthSocksPort", socks_.port()}}});
  }

  // The network path changes, and the provider has taken note of it.
  void setPath(const platform::NetworkPath& path) {
    host_->setNetworkPath(path);
    drain(Access::nwPathQueue(*provider_));
  }

  // The recovery lines logged so far, in order, without the engine's own start lines.
  std::vector<std::string> recoveryLines() const {
    static const char* const kPrefixes[] = {
        "networkPathChanged", "skip ", "engine restart",     "sleepTunnel",
        "wakeTunnel",         "wake:", "host restartEngine", "NWPathMonitor"};
    std::vector<std::string> lines;
    for (const auto& line : log_.lines()) {
      for (const char* prefix : kPrefixes) {
        if (line.starts_with(prefix)) {
          lines.push_back(line);
          break;
        }
      }
    }
    return lines;
  }

  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = 5s) const {
    return platform::testing::eventually(
        [&] {
          const auto lines = log_.lines();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        timeout);
  }

  // Lets queued and delayed work run: waits `seconds`, then for each queue in turn.
  void settle(double seconds = 0) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    drain(Access::nwPathQueue(*provider_));
    drain(Access::engineQueue(*provider_));
    drain(Access::nwPathQueue(*provider_));
  }

  platform::testing::ScopedProductSettings settings_{probeSettings()};
  std::shared_ptr<platform::testing::AdjustableClock> clock_ =
      std::make_shared<platform::testing::AdjustableClock>();
  PacketTunnelProvider::Timing timing_ = shortTiming();
  ScriptedSocksServer socks_;
  platform::LogCapture log_;
};

}  // namespace provider_test
