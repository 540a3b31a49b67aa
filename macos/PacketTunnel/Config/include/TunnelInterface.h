// The tunnel interface as the extension sets it up: the values the network settings apply, the
// engine's TUN inbound is written with, the host policy insists on and the tools print. One home,
// so that changing one never leaves the policy enforcing the old value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace TunnelInterface {

inline constexpr std::string_view ipv4Address = "172.19.0.1";
inline constexpr int ipv4PrefixLength = 30;
inline constexpr std::string_view ipv6Address = "fdfe:dcba:9876::1";
inline constexpr int ipv6PrefixLength = 126;
// The resolvers the system is told to use inside the tunnel, in order.
inline constexpr std::array<std::string_view, 2> dnsServers = {"1.1.1.1", "8.8.4.4"};
inline constexpr int mtu = 1420;
// The engine's loopback SOCKS inbound for health checks, and the provider's default probe port.
inline constexpr int healthSocksPort = 31808;

// "255.255.255.252": the IPv4 prefix length as the dotted mask the network settings take.
inline std::string ipv4SubnetMask() {
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - ipv4PrefixLength);
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((mask >> shift) & 0xFF);
  }
  return text;
}

// "172.19.0.1/30" and "fdfe:dcba:9876::1/126", as the engine's TUN gateway lists them.
inline std::string ipv4Gateway() {
  return std::string(ipv4Address) + "/" + std::to_string(ipv4PrefixLength);
}
inline std::string ipv6Gateway() {
  return std::string(ipv6Address) + "/" + std::to_string(ipv6PrefixLength);
}

}  // namespace TunnelInterface
