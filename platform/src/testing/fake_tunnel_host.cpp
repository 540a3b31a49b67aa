#include "platform/testing/fake_tunnel_host.h"

#include <utility>

namespace platform::testing {

FakeTunnelHost::FakeTunnelHost(std::shared_ptr<const VpnProtocol> protocol)
    : protocol_(std::move(protocol)),
      networkPath_{PathStatus::satisfied, true, false, {InterfaceType::wiredEthernet}},
      completionQueue_(dispatch::Queue::create("com.vantorq.platform.fake-host.settings")) {}

FakeTunnelHost::~FakeTunnelHost() = default;

std::shared_ptr<const VpnProtocol> FakeTunnelHost::protocolConfiguration() const {
  vantorq::MutexLock lock(mutex_);
  return protocol_;
}

void FakeTunnelHost::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                              SettingsCompletion completion) {
  std::optional<Error> result;
  bool hold = false;
  {
    vantorq::MutexLock lock(mutex_);
    result = settingsFailure_;
    if (!result) applied_ = settings;
    settingsRequests_.push_back({std::move(settings), result});
    hold = holdSettingsCompletions_;
    if (hold && completion) {
      heldSettingsCompletions_.push_back(
          [completion = std::move(completion), result = result] { completion(result); });
    }
  }
  changed_.notify_all();
  if (!hold && completion) {
    completionQueue_->async(
        [completion = std::move(completion), result = std::move(result)] { completion(result); });
  }
}

void FakeTunnelHost::holdSettingsCompletions(bool hold) {
  vantorq::MutexLock lock(mutex_);
  holdSettingsCompletions_ = hold;
}

void FakeTunnelHost::releaseSettingsCompletions() {
  std::vector<std::function<void()>> held;
  {
    vantorq::MutexLock lock(mutex_);
    held.swap(heldSettingsCompletions_);
  }
  completionQueue_->sync([&held] {
    for (auto& completion : held) completion();
  });
}

void FakeTunnelHost::cancelTunnelWithError(std::optional<Error> error) {
  {
    vantorq::MutexLock lock(mutex_);
    cancellations_.push_back(std::move(error));
  }
  changed_.notify_all();
}

std::shared_ptr<PathMonitor> FakeTunnelHost::makePathMonitor() {
  vantorq::MutexLock lock(mutex_);
  if (withholdPathMonitors_) return nullptr;
  auto monitor = std::make_shared<ScriptedPathMonitor>(networkPath_);
  pathMonitors_.push_back(monitor);
  return monitor;
}

void FakeTunnelHost::setNetworkPath(NetworkPath path) {
  std::vector<std::shared_ptr<ScriptedPathMonitor>> monitors;
  {
    vantorq::MutexLock lock(mutex_);
    networkPath_ = path;
    monitors = pathMonitors_;
  }
  for (const auto& monitor : monitors) monitor->deliver(path);
}

NetworkPath FakeTunnelHost::networkPath() const {
  vantorq::MutexLock lock(mutex_);
  return networkPath_;
}

std::vector<std::shared_ptr<ScriptedPathMonitor>> FakeTunnelHost::pathMonitors() const {
  vantorq::MutexLock lock(mutex_);
  return pathMonitors_;
}

void FakeTunnelHost::withholdPathMonitors(bool withhold) {
  vantorq::MutexLock lock(mutex_);
  withholdPathMonitors_ = withhold;
}

void FakeTunnelHost::setProtocolConfiguration(std::shared_ptr<const VpnProtocol> protocol) {
  vantorq::MutexLock lock(mutex_);
  protocol_ = std::move(protocol);
}

void FakeTunnelHost::failNetworkSettingsWith(std::optional<Error> error) {
  vantorq::MutexLock lock(mutex_);
  settingsFailure_ = std::move(error);
}

std::vector<FakeTunnelHost::SettingsRequest> FakeTunnelHost::settingsRequests() const {
  vantorq::MutexLock lock(mutex_);
  return settingsRequests_;
}

std::optional<TunnelNetworkSettings> FakeTunnelHost::appliedSettings() const {
  vantorq::MutexLock lock(mutex_);
  return applied_;
}

std::vector<std::optional<Error>> FakeTunnelHost::cancellations() const {
  vantorq::MutexLock lock(mutex_);
  return cancellations_;
}

bool FakeTunnelHost::waitForSettingsRequests(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  vantorq::MutexLock lock(mutex_);
  return lock.waitFor(changed_, timeout,
                      [&]() REQUIRES(mutex_) { return settingsRequests_.size() >= count; });
}

bool FakeTunnelHost::waitForCancellations(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  vantorq::MutexLock lock(mutex_);
  return lock.waitFor(changed_, timeout,
                      [&]() REQUIRES(mutex_) { return cancellations_.size() >= count; });
}

}  // namespace platform::testing
