// A tunnel host that tests drive: it hands out a protocol configuration the test chooses, records
// the network settings a provider applies (refusing them on demand), records cancellations, owns
// a ScriptedPacketFlow and hands out ScriptedPathMonitors that follow the network path the test
// sets. It applies nothing to the system. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch.h"
#include "platform/testing/scripted_packet_flow.h"
#include "platform/testing/scripted_path_monitor.h"
#include "platform/tunnel_provider.h"
#include "thread_annotations.h"

namespace platform::testing {

class FakeTunnelHost final : public TunnelHost {
 public:
  struct SettingsRequest {
    std::optional<TunnelNetworkSettings> settings;
    std::optional<Error> result;  // what the completion was given
  };

  explicit FakeTunnelHost(std::shared_ptr<const VpnProtocol> protocol = nullptr);
  ~FakeTunnelHost() override;

  // TunnelHost. Settings completions run on a queue of the host's own (as on the platform, never
  // on the caller's thread); cancelTunnelWithError only records, it stops nothing.
  std::shared_ptr<const VpnProtocol> protocolConfiguration() const override;
  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                SettingsCompletion completion) override;
  PacketFlow& packetFlow() override { return flow_; }
  void cancelTunnelWithError(std::optional<Error> error) override;
  // A monitor whose current path is the host's network path; none while monitors are withheld.
  std::shared_ptr<PathMonitor> makePathMonitor() override;

  void setProtocolConfiguration(std::shared_ptr<const VpnProtocol> protocol);
  // Every later settings request completes with this error; none lets them succeed again.
  void failNetworkSettingsWith(std::optional<Error> error);
  // While held, settings requests are recorded but their completions wait: a test can then act
  // between the request and what the provider does once the settings are in force.
  void holdSettingsCompletions(bool hold);
  // Runs the completions held so far on the host's queue and returns once they have returned.
  void releaseSettingsCompletions();

  std::vector<SettingsRequest> settingsRequests() const;
  // The settings in force: those of the last request that succeeded (none before any).
  std::optional<TunnelNetworkSettings> appliedSettings() const;
  std::vector<std::optional<Error>> cancellations() const;

  // Each waits at most `timeout` and tells whether the count was reached.
  bool waitForSettingsRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitForCancellations(std::size_t count, std::chrono::milliseconds timeout) const;

  ScriptedPacketFlow& flow() { return flow_; }

  // The network path changes: it becomes the host's path, and every monitor handed out so far
  // delivers it. By default the path is satisfied over wired Ethernet with IPv4.
  void setNetworkPath(NetworkPath path);
  NetworkPath networkPath() const;
  std::vector<std::shared_ptr<ScriptedPathMonitor>> pathMonitors() const;
  // A platform that cannot watch the path: later requests for a monitor get none.
  void withholdPathMonitors(bool withhold);

 private:
  mutable vantorq::Mutex mutex_;
  mutable std::condition_variable changed_;
  std::shared_ptr<const VpnProtocol> protocol_ GUARDED_BY(mutex_);
  std::optional<Error> settingsFailure_ GUARDED_BY(mutex_);
  std::vector<SettingsRequest> settingsRequests_ GUARDED_BY(mutex_);
  std::optional<TunnelNetworkSettings> applied_ GUARDED_BY(mutex_);
  std::vector<std::optional<Error>> cancellations_ GUARDED_BY(mutex_);
  NetworkPath networkPath_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<ScriptedPathMonitor>> pathMonitors_ GUARDED_BY(mutex_);
  bool withholdPathMonitors_ GUARDED_BY(mutex_) = false;
  bool holdSettingsCompletions_ GUARDED_BY(mutex_) = false;
  std::vector<std::function<void()>> heldSettingsCompletions_ GUARDED_BY(mutex_);

  ScriptedPacketFlow flow_;
  const std::shared_ptr<dispatch::Queue> completionQueue_;
};

}  // namespace platform::testing
