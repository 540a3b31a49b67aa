// Building the engine configuration for a link and starting the engine on the pair's engine end.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ConfigText.h"
#include "NodeAddressPinning.h"
#include "PacketTunnelProvider.h"
#include "TunnelFailure.h"
#include "VlessConfigConverter.h"
#include "XrayConfigBuilder.h"
#include "engine_library.h"

std::optional<std::string> PacketTunnelProvider::buildXrayConfig(const std::string& vlessUri) {
  std::optional<std::string> base;
  if (hostXrayConfig_ && hostXrayConfigUri_ && *hostXrayConfigUri_ == vlessUri) {
    base = hostXrayConfig_;
  } else {
    base = XrayConfigBuilder::build(vlessUri, XrayConfigBuilder::BuildMode::tunnel(kTunnelMtu));
    if (!base) return std::nullopt;
  }
  auto parsed = VlessConfigConverter::parseVlessURI(vlessUri);
  if (!parsed || ConfigText::isIPv4Literal(parsed->host)) return base;

  // An address once pinned is reused, so a relaunch dials the same server without resolving.
  const std::string key = ConfigText::lowercased(parsed->host);
  if (!pinnedNodeIPv4(key)) {
    // Resolved without the lock: a lookup may block for long.
    auto addresses = resolveIPv4(parsed->host);
    if (!addresses.empty()) {
      vantorq::MutexLock lock(pinnedNodeLock_);
      pinnedNodeIPv4_[key] = *std::min_element(addresses.begin(), addresses.end());
    }
  }
  auto pinned = pinnedNodeIPv4(key);
  if (!pinned) return base;
  vpnTunnelLog().info("node address pinned to resolved IPv4");
  return NodeAddressPinning::pin(*base, parsed->host, *pinned);
}

void PacketTunnelProvider::scheduleEngineStartAfterNetworkSettings(PendingStart start) {
  engineQueue_->async([weak = weakSelf(), start = std::move(start)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // Blocks the engine queue on purpose: a stop queued meanwhile runs after this start.
    std::this_thread::sleep_for(std::chrono::microseconds(engineSettleDelayUsec));
    if (self->engineFd_.load() != -1) {
      self->runXrayEngineStart(
          start.xrayConfig,
          [completion = std::move(start.completion)](std::optional<platform::Error> error) mutable {
            platform::dispatch::Queue::main()->async(
                [completion = std::move(completion), error = std::move(error)] {
                  completion(error);
                });
          },
          start.stopsBefore);
      return;
    }
    platform::dispatch::Queue::main()->async([weak, completion = std::move(start.completion)] {
      // A provider gone by now was let go by the platform: nobody waits for this answer.
      auto provider = weak.lock();
      if (!provider) return;
      provider->runStartTeardown();
      completion(TunnelFailure::engineStartFailed("xray", "tunnel fd closed"));
    });
  });
}

void PacketTunnelProvider::runXrayEngineStart(const std::string& xrayConfig,
                                              std::function<void(std::optional<Error>)> finish,
                                              std::uint64_t stopsBefore) {
  const auto& log = vpnTunnelLog();
  log.info("xray engine start scheduled");
  if (auto failure = launchXray(xrayConfig, engineFd_.load())) {
    log.error("xray start failed: %{public}s", *failure);
    runStartTeardown();
    finish(TunnelFailure::engineStartFailed("xray", *failure));
    return;
  }
  xrayStarted_.store(true);
  isRunning_.store(true);
  // A stop that began during the settle wait cleared the flag before this step set it. Its engine
  // step, queued behind this one, stops the engine just started and closes the pair; the tunnel
  // never counts as up, and the start fails as if the stop had closed the pair first. The flag is
  // set before the count is read, so a stop that begins in between clears it itself.
  if (stopsBegun_.load() != stopsBefore) {
    isRunning_.store(false);
    finish(TunnelFailure::engineStartFailed("xray", "tunnel fd closed"));
    return;
  }
  tunnelConnectedAt_.store(clock_->now());
  startPacketBridge();
  startNwPathMonitoring();
  log.info("tunnel connected (Xray TUN)");
  finish(std::nullopt);
}

std::optional<std::string> PacketTunnelProvider::launchXray(const std::string& config, int tunFd) {
  if (XrayStart(config.c_str(), tunFd) == 0) {
    vpnTunnelLog().info("xray started");
    return std::nullopt;
  }
  std::string failure = "unknown (XrayLastError пуст)";
  if (char* text = XrayLastError()) {
    failure = text;
    std::free(text);
  }
  vpnTunnelLog().error("XrayStart error: %{public}s", failure);
  return failure;
}
