// The seam the provider grants the tests: its queues (to wait for work already submitted), the
// steps that tests drive one at a time, fields that belong to one queue, and a bridge on a socket
// pair of the test's own with counters that no test could fill by traffic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "PacketTunnelProvider.h"

struct PacketTunnelProviderTestAccess {
  using Provider = PacketTunnelProvider;
  using Queue = std::shared_ptr<platform::dispatch::Queue>;

  // --- queues -----------------------------------------------------------------------------------
  static const Queue& engineQueue(Provider& p) { return p.engineQueue_; }
  static const Queue& bridgeQueue(Provider& p) { return p.bridgeQueue_; }
  static const Queue& nwPathQueue(Provider& p) { return p.nwPathQueue_; }

  // --- steps
  // --------------------------------------------------------------------------------------
  static std::optional<std::string> resolveVlessConfig(Provider& p, const Provider::Options& o) {
    return p.resolveVlessConfig(o);
  }
  static std::optional<nlohmann::json> resolveProviderValue(Provider& p, const std::string& key,
                                                            const Provider::Options& o) {
    return p.resolveProviderValue(key, o);
  }
  static std::string describeStopReason(std::int64_t code) {
    return Provider::describeStopReason(code);
  }
  static platform::TunnelNetworkSettings buildNetworkSettings(Provider& p, const std::string& uri) {
    return p.buildNetworkSettings(uri);
  }
  static std::vector<platform::IPv4Route> excludedRoutes(Provider& p, const std::string& uri) {
    return p.excludedRoutes(uri);
  }
  static std::optional<std::string> buildXrayConfig(Provider& p, const std::string& uri) {
    return p.buildXrayConfig(uri);
  }
  static std::optional<std::string> hostXrayConfig(Provider& p) { return p.hostXrayConfig_; }
  static std::optional<std::string> hostXrayConfigUri(Provider& p) { return p.hostXrayConfigUri_; }
  static bool relaunchXray(Provider& p, const std::string& uri) { return p.relaunchXray(uri); }
  static void performEngineRelaunch(Provider& p, const std::string& uri, const std::string& why) {
    p.performEngineRelaunch(uri, why);
  }
  static std::optional<std::string> runSocksHTTPProbe(Provider& p, int port,
                                                      const std::string& host, bool isDomain) {
    return p.runSocksHTTPProbe(port, host, isDomain);
  }
  static bool verifyEgress(Provider& p, double seconds) { return p.verifyEgress(seconds); }
  static std::string pathIfaceTypesFingerprint(const platform::NetworkPath& path) {
    return Provider::pathIfaceTypesFingerprint(path);
  }
  static std::string stablePathFingerprint(const platform::NetworkPath& path) {
    return Provider::stablePathFingerprint(path);
  }

  // --- the bridge on a pair of the test's own
  // ------------------------------------------------------
  static void adopt(Provider& provider, int packetFd) {
    provider.packetFd_.store(packetFd);
    provider.isRunning_.store(true);
  }
  static void setRunning(Provider& provider, bool running) { provider.isRunning_.store(running); }
  // With the engine stopped by the test itself, so that no instance runs unaccounted for.
  static void setEngineStarted(Provider& provider, bool started) {
    provider.xrayStarted_.store(started);
  }
  static void setPacketFd(Provider& provider, int fd) { provider.packetFd_.store(fd); }
  static void startPacketBridge(Provider& p) { p.startPacketBridge(); }
  static void stopPacketBridge(Provider& p, int closingFd) { p.stopPacketBridge(closingFd); }
  static void drainEngineToPacketFlow(Provider& p, int fd) { p.drainEngineToPacketFlow(fd); }
  static std::shared_ptr<platform::dispatch::ReadSource> readSource(Provider& p) {
    return p.bridgeReadSource_;
  }
  static std::weak_ptr<std::uint8_t[]> receiveBuffer(Provider& provider) {
    return provider.bridgeRecvBuf_.load();
  }
  static void setByteCounters(Provider& provider, std::uint64_t toEngine, std::uint64_t toHost) {
    vantorq::MutexLock lock(provider.bridgeStatsLock_);
    provider.bridgeToEngineBytes_ = toEngine;
    provider.bridgeToHostBytes_ = toHost;
  }
};
