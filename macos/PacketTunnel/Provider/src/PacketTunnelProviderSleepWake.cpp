// Sleep and wake: the tunnel stays up across sleep. After a wake the provider waits briefly for a
// usable network path, then keeps an engine that still gets traffic out after a short sleep and
// relaunches it after a long sleep or when the traffic no longer leaves.
#include <cmath>

#include "PacketTunnelProvider.h"

void PacketTunnelProvider::sleep(SleepCompletion completion) {
  const double now = clock_->now();
  nwPathQueue_->async([weak = weakSelf(), now] {
    auto self = weak.lock();
    if (!self) return;
    self->sleptAt_ = now;
    self->cancelWakeRecovery();
  });
  vpnTunnelLog().notice("sleepTunnel (system power event)");
  if (completion) completion();
}

void PacketTunnelProvider::wake() {
  nwPathQueue_->async([weak = weakSelf()] {
    auto self = weak.lock();
    if (!self) return;
    const double slept = self->sleptAt_ ? self->clock_->now() - *self->sleptAt_ : 0;
    self->sleptAt_.reset();
    vpnTunnelLog().notice("wakeTunnel after %lds", static_cast<long>(std::trunc(slept)));
    self->scheduleWakeRecovery(slept, 0);
  });
}

void PacketTunnelProvider::cancelWakeRecovery() {
  if (auto item = std::move(wakeRecoveryWorkItem_)) item->cancel();
}

void PacketTunnelProvider::scheduleWakeRecovery(double sleptSeconds, double waitedSeconds) {
  cancelWakeRecovery();
  auto item =
      platform::dispatch::WorkItem::create([weak = weakSelf(), sleptSeconds, waitedSeconds] {
        if (auto self = weak.lock()) self->pollWakeRecovery(sleptSeconds, waitedSeconds);
      });
  wakeRecoveryWorkItem_ = item;
  nwPathQueue_->asyncAfter(
      waitedSeconds == 0 ? timing_.wakeFirstPollDelay : timing_.wakePollInterval, std::move(item));
}

void PacketTunnelProvider::pollWakeRecovery(double sleptSeconds, double waitedSeconds) {
  if (!isRunning_.load()) return;
  const bool satisfied =
      nwPathMonitor_ && nwPathMonitor_->currentPath().status == platform::PathStatus::satisfied;
  if (satisfied || waitedSeconds >= timing_.wakeNetworkWaitMax) {
    engineQueue_->async([weak = weakSelf(), sleptSeconds] {
      if (auto self = weak.lock()) self->runWakeCheck(sleptSeconds);
    });
    return;
  }
  scheduleWakeRecovery(sleptSeconds, waitedSeconds + timing_.wakePollInterval);
}

void PacketTunnelProvider::runWakeCheck(double sleptSeconds) {
  const auto uri = runningTunnelVlessUri();
  if (!uri) return;
  if (sleptSeconds < timing_.wakeForceRelaunchAfter && verifyEgress(timing_.wakeEgressDeadline)) {
    vpnTunnelLog().notice("wake: egress ok, engine kept");
    return;
  }
  performEngineRelaunch(*uri, relaunchReason("wake-", sleptSeconds));
}
