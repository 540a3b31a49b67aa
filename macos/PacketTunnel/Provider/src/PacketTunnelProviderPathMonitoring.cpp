// Watching the network path under a running tunnel, and deciding when a change calls for an engine
// relaunch: only a real outage of some length that ends on another kind of interface, once the
// path has settled, away from the first minutes of a connection, and not when the engine still
// gets traffic out and was relaunched a moment ago.

#include "PacketTunnelProvider.h"

namespace {

using platform::InterfaceType;
using platform::NetworkPath;
using platform::PathStatus;

}  // namespace

std::string PacketTunnelProvider::pathIfaceTypesFingerprint(const NetworkPath& path) {
  static constexpr std::pair<InterfaceType, const char*> kTypes[] = {
      {InterfaceType::wifi, "wifi"},
      {InterfaceType::wiredEthernet, "ethernet"},
      {InterfaceType::loopback, "loopback"},
      {InterfaceType::other, "other"},
  };
  std::string fingerprint;
  for (const auto& [type, name] : kTypes) {
    if (!path.usesInterfaceType(type)) continue;
    if (!fingerprint.empty()) fingerprint += ',';
    fingerprint += name;
  }
  return fingerprint;
}

std::string PacketTunnelProvider::stablePathFingerprint(const NetworkPath& path) {
  std::string status;
  switch (path.status) {
    case PathStatus::satisfied:
      status = "satisfied";
      break;
    case PathStatus::unsatisfied:
      status = "unsatisfied";
      break;
    case PathStatus::requiresConnection:
      status = "requiresConnection";
      break;
    default:
      status = "unknown";
  }
  std::string families;
  if (path.supportsIPv4) families += "v4";
  if (path.supportsIPv6) families += "v6";
  return status + "|" + families + "|" + pathIfaceTypesFingerprint(path);
}

void PacketTunnelProvider::startNwPathMonitoring() {
  // The reset, the new monitor and its start happen in one task on the monitor's own queue, so
  // no update can arrive before the state it works on is fresh.
  nwPathQueue_->async([weak = weakSelf()] {
    auto self = weak.lock();
    if (!self) return;
    self->stopNwPathMonitoring();
    auto monitor = self->makePathMonitor();
    if (!monitor) return;
    // Shared with this monitor's handler only: the first report of every monitor is a baseline.
    auto firstUpdate = std::make_shared<bool>(true);
    monitor->setPathUpdateHandler([weak, firstUpdate](const NetworkPath& path) {
      if (auto provider = weak.lock()) provider->handlePathUpdate(path, *firstUpdate);
    });
    self->nwPathMonitor_ = monitor;
    monitor->start(self->nwPathQueue_);
    vpnTunnelLog().info("NWPathMonitor started");
  });
}

void PacketTunnelProvider::stopNwPathMonitoring() {
  auto reset = [](PacketTunnelProvider& self) {
    if (auto item = std::move(self.pathRelaunchWorkItem_)) item->cancel();
    if (auto monitor = std::move(self.nwPathMonitor_)) monitor->cancel();
    self.lastMonitoredPathFingerprint_.clear();
    self.lastMonitoredPathIfaceTypes_.clear();
    self.pathUnsatisfiedAt_.reset();
  };
  if (nwPathQueue_->isCurrent()) {
    reset(*this);
    return;
  }
  nwPathQueue_->async([weak = weakSelf(), reset] {
    if (auto self = weak.lock()) reset(*self);
  });
}

void PacketTunnelProvider::handlePathUpdate(const NetworkPath& path, bool& firstUpdate) {
  const auto& log = vpnTunnelLog();
  const std::string fingerprint = stablePathFingerprint(path);
  const bool satisfied = path.status == PathStatus::satisfied;
  if (firstUpdate) {
    firstUpdate = false;
    lastMonitoredPathFingerprint_ = fingerprint;
    if (satisfied) lastMonitoredPathIfaceTypes_ = pathIfaceTypesFingerprint(path);
    return;
  }
  if (fingerprint == lastMonitoredPathFingerprint_) return;

  const double now = clock_->now();
  const std::string previousTypes = lastMonitoredPathIfaceTypes_;
  const std::string newTypes = pathIfaceTypesFingerprint(path);
  lastMonitoredPathFingerprint_ = fingerprint;
  log.info("networkPathChanged %{public}s", fingerprint);

  if (!satisfied) {
    if (!pathUnsatisfiedAt_) pathUnsatisfiedAt_ = now;
    if (auto item = std::move(pathRelaunchWorkItem_)) item->cancel();
    return;
  }

  const bool hadOutage = pathUnsatisfiedAt_.has_value();
  const double outage = hadOutage ? now - *pathUnsatisfiedAt_ : 0;
  pathUnsatisfiedAt_.reset();
  lastMonitoredPathIfaceTypes_ = newTypes;

  if (!previousTypes.empty() && newTypes == previousTypes) {
    log.info("skip Xray restart: same iface types (%{public}s)", newTypes);
    return;
  }
  if (!hadOutage || outage < timing_.pathRecoveryRelaunchMinGap) {
    log.info("skip Xray restart: satisfied path churn without outage");
    return;
  }
  scheduleDebouncedEngineRestart(relaunchReason("path-recovery-", outage));
}

void PacketTunnelProvider::scheduleDebouncedEngineRestart(const std::string& reason) {
  if (auto item = std::move(pathRelaunchWorkItem_)) item->cancel();
  auto item = platform::dispatch::WorkItem::create([weak = weakSelf(), reason] {
    if (auto self = weak.lock()) self->runDebouncedPathRelaunch(reason);
  });
  pathRelaunchWorkItem_ = item;
  nwPathQueue_->asyncAfter(timing_.pathRelaunchDebounce, std::move(item));
}

void PacketTunnelProvider::runDebouncedPathRelaunch(const std::string& reason) {
  const double now = clock_->now();
  if (now - tunnelConnectedAt_.load() < timing_.pathRelaunchWarmupInterval) {
    vpnTunnelLog().info("skip path relaunch during warmup");
    return;
  }
  engineQueue_->async([weak = weakSelf(), now, reason] {
    if (auto self = weak.lock()) self->decidePathRelaunch(now, reason);
  });
}

void PacketTunnelProvider::decidePathRelaunch(double changedAt, const std::string& reason) {
  const auto uri = runningTunnelVlessUri();
  if (!uri || !xrayStarted_.load()) return;
  const bool reachable = verifyEgress(timing_.pathChangeEgressDeadline);
  if (reachable &&
      changedAt - lastEnginePathRelaunchAt_.load() < timing_.enginePathRelaunchMinInterval) {
    vpnTunnelLog().debug("skip Xray path relaunch (cooldown, server reachable)");
    return;
  }
  performEngineRelaunch(*uri, reason);
}
