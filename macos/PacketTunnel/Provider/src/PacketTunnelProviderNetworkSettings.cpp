// The tunnel interface's settings: everything enters the tunnel except private ranges, 17/8 and
// the proxy server's own addresses.
#include <algorithm>

#include "ConfigText.h"
#include "PacketTunnelProvider.h"
#include "TunnelInterface.h"
#include "VlessConfigConverter.h"

using platform::IPv4Route;

// The list is built on the first call and shared by reference afterwards; initialization of a
// function-local static is thread-safe, so callers on different threads need no lock. It holds 223
// - 3 = 220 routes.
const std::vector<IPv4Route>& PacketTunnelProvider::priorityRoutes() {
  // One /8 per first octet from 1 to 223 except 10, 17 and 127: more specific than the default
  // route, so they win over routes other software may add.
  static const std::vector<IPv4Route> routes = [] {
    std::vector<IPv4Route> list;
    for (int octet = 1; octet <= 223; ++octet) {
      if (octet == 10 || octet == 17 || octet == 127) continue;
      list.push_back({std::to_string(octet) + ".0.0.0", "255.0.0.0"});
    }
    return list;
  }();
  return routes;
}

std::vector<std::string> PacketTunnelProvider::resolveIPv4(const std::string& hostname) {
  return ConfigText::resolveIPv4(hostname);
}

// Besides returning the routes, this records the server's pin. buildXrayConfig later dials that
// pinned address, and its /32 has to be among the exclusions, or the engine's own connection to
// the server would be routed back into the tunnel. A link that does not parse still gets the four
// fixed ranges.
std::vector<IPv4Route> PacketTunnelProvider::excludedRoutes(const std::string& vlessUri) {
  std::vector<IPv4Route> routes = {{"10.0.0.0", "255.0.0.0"},
                                   {"192.168.0.0", "255.255.0.0"},
                                   {"172.16.0.0", "255.240.0.0"},
                                   {"17.0.0.0", "255.0.0.0"}};
  auto parsed = VlessConfigConverter::parseVlessURI(vlessUri);
  if (!parsed) return routes;
  // A literal address needs no lookup and no pin: buildXrayConfig leaves such a link's host as it
  // is.
  if (ConfigText::isIPv4Literal(parsed->host)) {
    routes.push_back({parsed->host, "255.255.255.255"});
    return routes;
  }
  auto addresses = resolveIPv4(parsed->host);
  std::sort(addresses.begin(), addresses.end());
  for (const auto& address : addresses) routes.push_back({address, "255.255.255.255"});
  if (!addresses.empty()) {
    vantorq::MutexLock lock(pinnedNodeLock_);
    pinnedNodeIPv4_[ConfigText::lowercased(parsed->host)] = addresses[0];
  }
  return routes;
}

platform::TunnelNetworkSettings PacketTunnelProvider::buildNetworkSettings(
    const std::string& vlessUri) {
  platform::TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "198.18.0.1";

  platform::IPv4Settings ipv4;
  ipv4.addresses = {std::string(TunnelInterface::ipv4Address)};
  ipv4.subnetMasks = {TunnelInterface::ipv4SubnetMask()};
  ipv4.includedRoutes.push_back(IPv4Route::defaultRoute());
  const auto& priority = priorityRoutes();
  ipv4.includedRoutes.insert(ipv4.includedRoutes.end(), priority.begin(), priority.end());
  ipv4.excludedRoutes = excludedRoutes(vlessUri);
  settings.ipv4Settings = std::move(ipv4);

  platform::IPv6Settings ipv6;
  ipv6.addresses = {std::string(TunnelInterface::ipv6Address)};
  ipv6.networkPrefixLengths = {TunnelInterface::ipv6PrefixLength};
  ipv6.includedRoutes = {platform::IPv6Route::defaultRoute()};
  settings.ipv6Settings = std::move(ipv6);

  settings.dnsSettings = platform::DnsSettings{
      {TunnelInterface::dnsServers.begin(), TunnelInterface::dnsServers.end()},
      std::vector<std::string>{""}};
  // buildXrayConfig passes the same constant when it generates a configuration, so the interface
  // and the engine agree on the packet size.
  settings.mtu = kTunnelMtu;
  return settings;
}
