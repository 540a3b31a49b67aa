// The tunnel extension's provider: turns a server link into network settings and an engine
// configuration, runs the proxy engine on one end of a local datagram socket pair, bridges the
// system's packets to the other end, and stops it all again.
//
// Create it with create() (it must live in a std::shared_ptr: deferred work holds it weakly and
// does nothing once it is gone). The platform calls the entry points on its own threads; the
// state accessors may be called from any thread.
//
// Threads and queues: the synchronous part of each entry point runs on the platform's thread;
// engineQueue runs network-settings building and every engine start and stop (so they never
// overlap); bridgeQueue runs the engine-to-system half of the bridge; the packet flow's delivery
// thread runs the system-to-engine half; nwPathQueue runs path and wake bookkeeping; the main
// queue applies network settings, completes the start and gives the tunnel up after a failed
// relaunch retry. Fields read across queues are atomic; the byte counters are guarded by
// bridgeStatsLock_ and the pinned server addresses by pinnedNodeLock_; every other field belongs
// to the queue or thread that the comment above its group names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TunnelInterface.h"
#include "platform/atomic_shared.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/network_settings.h"
#include "thread_annotations.h"
#include "platform/tunnel_provider.h"

// The extension's one logger: subsystem "com.vantorq.vpn", category "VPN".
const platform::Logger& vpnTunnelLog();

// The waits and thresholds of recovery after network changes and sleep. The product uses these
// values; tests shorten the waits so that nothing sleeps for seconds.
struct PacketTunnelProviderTiming {
  double relaunchPauseSeconds = 0.15;           // between stopping the old engine and the new start
  double relaunchRetryDelaySeconds = 2.0;       // before the one retry of a failed relaunch
  double probeSocketTimeoutSeconds = 4.0;       // each of the probe socket's send and receive
  double egressPassPauseSeconds = 0.2;          // between passes of an egress check
  double pathChangeEgressDeadline = 2.5;        // egress check before a path relaunch
  double wakeEgressDeadline = 3.0;              // egress check after a short sleep
  double hostRestartEgressDeadline = 6.0;       // egress check after a host-requested restart
  double pathRelaunchDebounce = 2.5;            // qualifying path change to relaunch decision
  double pathRecoveryRelaunchMinGap = 8.0;      // shortest outage that can lead to a relaunch
  double pathRelaunchWarmupInterval = 90.0;     // no path relaunch this soon after connecting
  double enginePathRelaunchMinInterval = 45.0;  // no relaunch of a reachable engine this soon
  double wakeForceRelaunchAfter = 60.0;         // a sleep this long relaunches without a check
  double wakeNetworkWaitMax = 20.0;             // polling for a usable path ends at this budget
  double wakePollInterval = 0.5;                // step of that budget and pause between polls
  double wakeFirstPollDelay = 0.3;              // the first poll after a wake
};

class PacketTunnelProvider : public platform::TunnelProvider {
 public:
  using Error = platform::Error;
  using ProviderDictionary = platform::ProviderDictionary;
  using Options = std::optional<ProviderDictionary>;
  using Timing = PacketTunnelProviderTiming;

  static std::shared_ptr<PacketTunnelProvider> create(
      std::shared_ptr<platform::TunnelHost> host,
      std::shared_ptr<platform::Clock> clock = platform::systemClock(), Timing timing = {});
  // Stops an engine that is still running and closes both ends of the pair.
  ~PacketTunnelProvider() override;

  // --- entry points -----------------------------------------------------------------------------
  // PacketTunnelProvider.cpp
  void startTunnel(Options options, StartCompletion completion) override;
  void stopTunnel(platform::StopReason reason, StopCompletion completion) override;
  // PacketTunnelProviderAppMessages.cpp
  void handleAppMessage(std::vector<std::uint8_t> message, MessageCompletion completion) override;
  // PacketTunnelProviderSleepWake.cpp
  void sleep(SleepCompletion completion) override;
  void wake() override;

  // --- state, safe to read from any thread ------------------------------------------------------
  bool isRunning() const { return isRunning_.load(); }
  bool xrayStarted() const { return xrayStarted_.load(); }
  int packetFd() const { return packetFd_.load(); }
  int engineFd() const { return engineFd_.load(); }
  std::optional<std::string> activeVlessUri() const;
  int healthSocksPort() const { return healthSocksPort_.load(); }
  double tunnelConnectedAt() const { return tunnelConnectedAt_.load(); }
  double lastEnginePathRelaunchAt() const { return lastEnginePathRelaunchAt_.load(); }
  bool packetBridgeStarted() const { return packetBridgeStarted_.load(); }
  // The lower-cased host's pinned address.
  std::optional<std::string> pinnedNodeIPv4(const std::string& lowercasedHost) const
      EXCLUDES(pinnedNodeLock_);
  struct ByteCounters {
    std::uint64_t toEngine = 0;  // upload
    std::uint64_t toHost = 0;    // download
  };
  ByteCounters byteCounters() const EXCLUDES(bridgeStatsLock_);

  // --- constants --------------------------------------------------------------------------------
  static constexpr int kDefaultHealthSocksPort = TunnelInterface::healthSocksPort;
  static constexpr int kTunnelMtu = TunnelInterface::mtu;
  static constexpr std::size_t bridgeRecvCap = 1676;
  static constexpr std::size_t bridgeMaxBatch = 16;
  static constexpr std::uint32_t engineSettleDelayUsec = 250000;
  static constexpr int kSocketBufferBytes = 22720;
  static constexpr double kApplySettingsDelaySeconds = 0.08;

 private:
  // Tests reach the steps below, the queues and the fields of one queue through it.
  friend struct PacketTunnelProviderTestAccess;

  // --- construction, start and stop (PacketTunnelProvider.cpp) ----------------------------------
  PacketTunnelProvider(std::shared_ptr<platform::TunnelHost> host,
                       std::shared_ptr<platform::Clock> clock, Timing timing);
  std::weak_ptr<PacketTunnelProvider> weakSelf();
  void setActiveVlessUri(std::optional<std::string> uri);

  std::optional<std::string> resolveVlessConfig(const Options& options) const;
  std::optional<nlohmann::json> resolveProviderValue(const std::string& key,
                                                     const Options& options) const;
  static std::string describeInvalidVlessConfig(std::string_view vlessUri);

  // A start on its way from the platform's thread to the engine start.
  struct PendingStart {
    std::string vlessUri;
    std::string xrayConfig;
    std::uint64_t stopsBefore = 0;  // stops begun when the start began
    StartCompletion completion;
  };
  // The start's steps after its synchronous part, in order.
  void buildStartNetworkSettings(PendingStart start);  // engineQueue
  void applyStartNetworkSettings(platform::TunnelNetworkSettings settings,
                                 PendingStart start);  // main queue
  void startEngineOnceSettingsApplied(std::optional<Error> error, PendingStart start);
  void runStartTeardown();

  static std::string describeStopReason(std::int64_t code);

  // --- network settings (PacketTunnelProviderNetworkSettings.cpp; engineQueue) ------------------
  platform::TunnelNetworkSettings buildNetworkSettings(const std::string& vlessUri);
  std::vector<platform::IPv4Route> excludedRoutes(const std::string& vlessUri);
  static std::vector<std::string> resolveIPv4(const std::string& hostname);
  static const std::vector<platform::IPv4Route>& priorityRoutes();

  // --- engine launch (PacketTunnelProviderEngine.cpp) -------------------------------------------
  std::optional<std::string> buildXrayConfig(const std::string& vlessUri);
  // The settle wait, then the engine start; the completion runs on the main queue.
  void scheduleEngineStartAfterNetworkSettings(PendingStart start);
  // engineQueue. A start overtaken by a stop never reports the tunnel up.
  void runXrayEngineStart(const std::string& xrayConfig,
                          std::function<void(std::optional<Error>)> finish,
                          std::uint64_t stopsBefore);
  std::optional<std::string> launchXray(const std::string& config, int tunFd);

  // --- packet bridge (PacketTunnelProviderBridge.cpp) -------------------------------------------
  void startPacketBridge();  // engineQueue
  void stopPacketBridge(int closingFd);
  void drainEngineToPacketFlow(int fd);  // bridgeQueue
  void readPacketsForEngine(int fd);     // packet-flow delivery thread from here on
  void sendBatchToEngine(const std::vector<platform::Packet>& batch, int fd);

  // --- engine relaunch and egress check (PacketTunnelProviderRelaunch.cpp; engineQueue) --------
  bool relaunchXray(const std::string& vlessUri);
  void performEngineRelaunch(const std::string& vlessUri, const std::string& reason);
  void retryEngineRelaunch(const std::string& reason);  // nwPathQueue
  // The server of a tunnel that runs and has its engine descriptor; none otherwise.
  std::optional<std::string> runningTunnelVlessUri() const;
  // Records a successful relaunch made at `at`; the field is written on nwPathQueue only.
  void recordEngineRelaunch(double at);
  // A relaunch reason such as "wake-30s": the cause and whole seconds, truncated.
  static std::string relaunchReason(std::string_view cause, double seconds);
  // One probe through the engine's health-check inbound (EgressProbe.cpp does the talking).
  std::optional<std::string> runSocksHTTPProbe(int socksPort, const std::string& host,
                                               bool isDomain) const;
  // The egress check: probes the targets in passes until one answers (true) or the deadline,
  // `seconds` from now, passes or the tunnel stops (false).
  bool verifyEgress(double seconds);
  struct EgressProbeTarget {
    std::string host;
    bool isDomain;
  };
  static std::vector<EgressProbeTarget> egressProbeTargets();

  // --- path monitoring (PacketTunnelProviderPathMonitoring.cpp; nwPathQueue) --------------------
  void startNwPathMonitoring();
  void stopNwPathMonitoring();
  void handlePathUpdate(const platform::NetworkPath& path, bool& firstUpdate);
  void scheduleDebouncedEngineRestart(const std::string& reason);
  void runDebouncedPathRelaunch(const std::string& reason);
  void decidePathRelaunch(double changedAt, const std::string& reason);  // engineQueue
  static std::string pathIfaceTypesFingerprint(const platform::NetworkPath& path);
  static std::string stablePathFingerprint(const platform::NetworkPath& path);

  // --- sleep and wake (PacketTunnelProviderSleepWake.cpp; nwPathQueue) --------------------------
  void cancelWakeRecovery();
  void scheduleWakeRecovery(double sleptSeconds, double waitedSeconds);
  void pollWakeRecovery(double sleptSeconds, double waitedSeconds);
  void runWakeCheck(double sleptSeconds);  // engineQueue

  // --- host messages (PacketTunnelProviderAppMessages.cpp) --------------------------------------
  std::vector<std::uint8_t> statsReply() const;
  bool restartEngineForHost();  // engineQueue
  void switchTunnelToServer(const std::string& vlessUri, std::function<void(bool)> completion);

  // --- fields -----------------------------------------------------------------------------------
  // Constant after construction.
  const std::shared_ptr<platform::Clock> clock_;
  const Timing timing_;

  // Written by the start on the platform's thread and by settings built on engineQueue, which a
  // server switch can do while a start runs.
  mutable vantorq::Mutex pinnedNodeLock_;
  std::map<std::string, std::string> pinnedNodeIPv4_ GUARDED_BY(pinnedNodeLock_);

  // Read across queues.
  std::atomic<bool> isRunning_{false};
  std::atomic<int> packetFd_{-1};
  std::atomic<int> engineFd_{-1};
  std::atomic<bool> xrayStarted_{false};
  platform::AtomicShared<const std::string> activeVlessUri_;
  std::atomic<int> healthSocksPort_{kDefaultHealthSocksPort};
  std::atomic<double> tunnelConnectedAt_{0};
  std::atomic<double> lastEnginePathRelaunchAt_{0};
  std::atomic<std::uint64_t> stopsBegun_{0};  // how many stops have begun

  // The platform's thread in a start, engineQueue in a stop.
  std::optional<std::string> hostXrayConfig_;
  std::optional<std::string> hostXrayConfigUri_;

  // The bridge. packetBridgeStarted and bridgeReadSource are touched by start (engineQueue) and
  // stop (any teardown thread, never at the same time as a start).
  std::atomic<bool> packetBridgeStarted_{false};
  std::shared_ptr<platform::dispatch::ReadSource> bridgeReadSource_;
  const std::shared_ptr<platform::dispatch::Queue> bridgeQueue_;
  // Allocated by the bridge start, used by the drain on bridgeQueue, taken out by the stop and
  // released by the read source's cancel handler (a drain in progress holds it until it returns).
  platform::AtomicShared<std::uint8_t[]> bridgeRecvBuf_;
  mutable vantorq::Mutex bridgeStatsLock_;
  std::uint64_t bridgeToEngineBytes_ GUARDED_BY(bridgeStatsLock_) = 0;
  std::uint64_t bridgeToHostBytes_ GUARDED_BY(bridgeStatsLock_) = 0;
  std::uint8_t writeFrameBuf_[bridgeRecvCap] = {};  // packet-flow delivery thread only

  // Path monitoring and sleep and wake, all on nwPathQueue.
  const std::shared_ptr<platform::dispatch::Queue> nwPathQueue_;
  std::shared_ptr<platform::PathMonitor> nwPathMonitor_;
  std::shared_ptr<platform::dispatch::WorkItem> pathRelaunchWorkItem_;
  std::string lastMonitoredPathFingerprint_;
  std::string lastMonitoredPathIfaceTypes_;
  std::optional<double> pathUnsatisfiedAt_;
  std::optional<double> sleptAt_;
  std::shared_ptr<platform::dispatch::WorkItem> wakeRecoveryWorkItem_;

  const std::shared_ptr<platform::dispatch::Queue> engineQueue_;
};
