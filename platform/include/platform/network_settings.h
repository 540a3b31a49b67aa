// The tunnel's network settings as a provider describes them: the interface addresses, the routes
// that enter or bypass the tunnel, DNS and MTU. Plain values; the host applies them as a whole.
// Addresses and masks are texts, exactly as the provider wrote them; the host validates them when
// it applies the settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct IPv4Route {
  std::string destinationAddress;
  std::string subnetMask;

  // The route that takes every IPv4 destination: 0.0.0.0 with mask 0.0.0.0.
  static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
  bool isDefault() const { return *this == defaultRoute(); }

  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv6Route {
  std::string destinationAddress;
  int networkPrefixLength = 0;

  // The route that takes every IPv6 destination: :: with prefix length 0.
  static IPv6Route defaultRoute() { return {"::", 0}; }
  bool isDefault() const { return *this == defaultRoute(); }

  friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;  // one per address
  std::vector<IPv4Route> includedRoutes;
  std::vector<IPv4Route> excludedRoutes;

  friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> networkPrefixLengths;  // one per address
  std::vector<IPv6Route> includedRoutes;
  std::vector<IPv6Route> excludedRoutes;

  friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
};

struct DnsSettings {
  std::vector<std::string> servers;
  // Domains resolved through these servers; a list holding one empty text means every domain.
  // None leaves the servers for the tunnel's own domains only.
  std::optional<std::vector<std::string>> matchDomains;

  friend bool operator==(const DnsSettings&, const DnsSettings&) = default;
};

struct TunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4Settings;
  std::optional<IPv6Settings> ipv6Settings;
  std::optional<DnsSettings> dnsSettings;
  std::optional<int> mtu;

  friend bool operator==(const TunnelNetworkSettings&, const TunnelNetworkSettings&) = default;
};

}  // namespace platform
