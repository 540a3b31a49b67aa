// Replacing the engine under a running tunnel, and proving that traffic leaves through it: the
// egress check probes public targets through the engine's loopback health-check inbound
// (EgressProbe.cpp speaks SOCKS5 and HTTP).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "EgressProbe.h"
#include "PacketTunnelProvider.h"
#include "TunnelFailure.h"
#include "engine_library.h"
#include "platform/product_settings.h"

namespace {

using platform::dispatch::Queue;

void pause(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

std::optional<std::string> PacketTunnelProvider::runningTunnelVlessUri() const {
  auto uri = activeVlessUri();
  if (!isRunning_.load() || engineFd_.load() == -1 || !uri || uri->empty()) return std::nullopt;
  return uri;
}

void PacketTunnelProvider::recordEngineRelaunch(double at) {
  if (nwPathQueue_->isCurrent()) {
    lastEnginePathRelaunchAt_.store(at);
    return;
  }
  nwPathQueue_->async([weak = weakSelf(), at] {
    if (auto self = weak.lock()) self->lastEnginePathRelaunchAt_.store(at);
  });
}

std::string PacketTunnelProvider::relaunchReason(std::string_view cause, double seconds) {
  return std::string(cause) + std::to_string(static_cast<long long>(std::trunc(seconds))) + "s";
}

bool PacketTunnelProvider::relaunchXray(const std::string& vlessUri) {
  // A stopped tunnel has no descriptor to hand over; starting an engine then would leave it
  // running behind the stop.
  if (engineFd_.load() == -1) return false;
  auto config = buildXrayConfig(vlessUri);
  if (!config) return false;
  if (xrayStarted_.exchange(false)) XrayStop();
  pause(timing_.relaunchPauseSeconds);
  if (launchXray(*config, engineFd_.load())) {
    xrayStarted_.store(false);
    return false;
  }
  xrayStarted_.store(true);
  setActiveVlessUri(vlessUri);
  return true;
}

void PacketTunnelProvider::performEngineRelaunch(const std::string& vlessUri,
                                                 const std::string& reason) {
  const bool ok = relaunchXray(vlessUri);
  nwPathQueue_->async([weak = weakSelf(), ok, reason] {
    auto self = weak.lock();
    if (!self) return;
    if (ok) {
      self->recordEngineRelaunch(self->clock_->now());
      vpnTunnelLog().notice("engine restarted after %{public}s", reason);
      return;
    }
    vpnTunnelLog().error("engine restart failed (%{public}s) — retry once in 2s", reason);
    self->nwPathQueue_->asyncAfter(self->timing_.relaunchRetryDelaySeconds, [weak, reason] {
      if (auto provider = weak.lock()) provider->retryEngineRelaunch(reason);
    });
  });
}

void PacketTunnelProvider::retryEngineRelaunch(const std::string& reason) {
  const auto uri = activeVlessUri();
  if (!isRunning_.load() || !uri || uri->empty()) return;
  engineQueue_->async([weak = weakSelf(), uri = *uri, reason] {
    auto self = weak.lock();
    // A stop that got in first has already taken the engine down; nothing is left to recover.
    if (!self || !self->isRunning_.load()) return;
    if (self->relaunchXray(uri)) {
      self->recordEngineRelaunch(self->clock_->now());
      return;
    }
    vpnTunnelLog().error("engine restart failed after retry (%{public}s)", reason);
    Queue::main()->async([weak] {
      if (auto provider = weak.lock()) {
        provider->cancelTunnelWithError(
            TunnelFailure::engineStartFailed("xray", "Не удалось восстановиться после смены сети"));
      }
    });
  });
}

std::optional<std::string> PacketTunnelProvider::runSocksHTTPProbe(int socksPort,
                                                                   const std::string& host,
                                                                   bool isDomain) const {
  return EgressProbe::runSocksHTTPProbe(socksPort, host, isDomain,
                                        timing_.probeSocketTimeoutSeconds);
}

std::vector<PacketTunnelProvider::EgressProbeTarget> PacketTunnelProvider::egressProbeTargets() {
  const auto settings = platform::productSettings();
  std::vector<EgressProbeTarget> targets;
  for (const auto& name : settings.egressProbeHostNames) targets.push_back({name, true});
  targets.push_back({settings.egressProbeResolverAddress, false});
  return targets;
}

bool PacketTunnelProvider::verifyEgress(double seconds) {
  const auto targets = egressProbeTargets();
  const double deadline = clock_->now() + seconds;
  // Measured on the monotonic clock too, so a wall clock set back meanwhile cannot stretch the
  // check (and with it the engine queue's wait).
  const auto steadyDeadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
  auto beforeDeadline = [&] {
    return clock_->now() < deadline && std::chrono::steady_clock::now() < steadyDeadline;
  };
  while (beforeDeadline()) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (i > 0 && !beforeDeadline()) break;
      if (!isRunning_.load()) return false;
      if (!runSocksHTTPProbe(healthSocksPort_.load(), targets[i].host, targets[i].isDomain)) {
        return true;
      }
    }
    pause(timing_.egressPassPauseSeconds);
  }
  return false;
}
