// The seam the provider grants the tests: hand the bridge a descriptor as a successful start
// would, look at what the bridge holds, and set counters that no test could fill by traffic.
#pragma once

#include <cstdint>
#include <memory>

#include "PacketTunnelProvider.h"

struct PacketTunnelProviderTestAccess {
  static void adopt(PacketTunnelProvider& provider, int packetFd) {
    provider.packetFd_.store(packetFd);
    provider.isRunning_.store(true);
  }
  static void setRunning(PacketTunnelProvider& provider, bool running) {
    provider.isRunning_.store(running);
  }
  // With the engine stopped by the test itself, so that no instance runs unaccounted for.
  static void setEngineStarted(PacketTunnelProvider& provider, bool started) {
    provider.xrayStarted_.store(started);
  }
  static void setPacketFd(PacketTunnelProvider& provider, int fd) { provider.packetFd_.store(fd); }
  static std::shared_ptr<platform::dispatch::ReadSource> readSource(PacketTunnelProvider& p) {
    return p.bridgeReadSource_;
  }
  static std::weak_ptr<std::uint8_t[]> receiveBuffer(PacketTunnelProvider& provider) {
    return provider.bridgeRecvBuf_.load();
  }
  static void setByteCounters(PacketTunnelProvider& provider, std::uint64_t toEngine,
                              std::uint64_t toHost) {
    std::lock_guard lock(provider.bridgeStatsLock_);
    provider.bridgeToEngineBytes_ = toEngine;
    provider.bridgeToHostBytes_ = toHost;
  }
};
