/*
 * Checks a tunnel's network settings and provides the backend that records them without touching
 * the system. settingsProblem() goes through addresses, masks, routes, DNS servers and MTU and
 * returns the first fault as text, using ipv4PrefixLength() to reject masks with gaps.
 * RecordingNetworkBackend stores settings per session only after that check passes, and describe()
 * turns the stored map into JSON.
 */
#include "network_backend.h"

#include <arpa/inet.h>

#include "platform/ipc/messages.h"
#include "platform/vpn_errors.h"

namespace platform::service {
namespace {

bool isIPv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

}  // namespace

std::optional<int> ipv4PrefixLength(const std::string& mask) {
  in_addr address{};
  if (::inet_pton(AF_INET, mask.c_str(), &address) != 1) return std::nullopt;
  const std::uint32_t bits = ntohl(address.s_addr);
  const int length = __builtin_popcount(bits);
  const std::uint32_t expected = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  if (bits != expected) return std::nullopt;
  return length;
}

// Absent sections and an empty remote address pass; nullopt means that no fault was found.
std::optional<std::string> settingsProblem(const TunnelNetworkSettings& settings) {
  if (!settings.tunnelRemoteAddress.empty() && !isIPv4(settings.tunnelRemoteAddress) &&
      !isIPv6(settings.tunnelRemoteAddress)) {
    return "the tunnel's remote address is not an IP address";
  }
  if (const auto& v4 = settings.ipv4Settings) {
    // Address and mask belong together by position, so the two lists must be equally long.
    if (v4->addresses.size() != v4->subnetMasks.size()) return "IPv4 addresses and masks differ";
    for (const auto& text : v4->addresses) {
      if (!isIPv4(text)) return "IPv4 address " + text + " is not valid";
    }
    for (const auto& text : v4->subnetMasks) {
      if (!ipv4PrefixLength(text)) return "IPv4 mask " + text + " is not valid";
    }
    for (const auto* routes : {&v4->includedRoutes, &v4->excludedRoutes}) {
      for (const auto& route : *routes) {
        if (!isIPv4(route.destinationAddress) || !ipv4PrefixLength(route.subnetMask)) {
          return "IPv4 route " + route.destinationAddress + " is not valid";
        }
      }
    }
  }
  if (const auto& v6 = settings.ipv6Settings) {
    if (v6->addresses.size() != v6->networkPrefixLengths.size()) {
      return "IPv6 addresses and prefix lengths differ";
    }
    for (const auto& text : v6->addresses) {
      if (!isIPv6(text)) return "IPv6 address " + text + " is not valid";
    }
    for (int length : v6->networkPrefixLengths) {
      if (length < 0 || length > 128) return "IPv6 prefix length is out of range";
    }
    for (const auto* routes : {&v6->includedRoutes, &v6->excludedRoutes}) {
      for (const auto& route : *routes) {
        if (!isIPv6(route.destinationAddress) || route.networkPrefixLength < 0 ||
            route.networkPrefixLength > 128) {
          return "IPv6 route " + route.destinationAddress + " is not valid";
        }
      }
    }
  }
  if (const auto& dns = settings.dnsSettings) {
    for (const auto& server : dns->servers) {
      if (!isIPv4(server) && !isIPv6(server)) return "DNS server " + server + " is not valid";
    }
  }
  // Both bounds are allowed: 576 and 65535 pass, 575 does not.
  if (settings.mtu && (*settings.mtu < 576 || *settings.mtu > 65535)) {
    return "the MTU is out of range";
  }
  return std::nullopt;
}

std::optional<Error> RecordingNetworkBackend::apply(
    const std::string& session, const std::optional<TunnelNetworkSettings>& settings,
    ipc::Descriptor&) {
  // No settings means forget the session. Invalid ones return an error before the map is touched,
  // so settings recorded earlier stay in place.
  if (!settings) {
    applied_.erase(session);
    return std::nullopt;
  }
  if (auto problem = settingsProblem(*settings)) {
    return Error(kPlatformErrorDomain, 1, "The tunnel's network settings are not valid", problem);
  }
  applied_.insert_or_assign(session, *settings);
  return std::nullopt;
}

void RecordingNetworkBackend::clear(const std::string& session) {
  applied_.erase(session);
}

nlohmann::json RecordingNetworkBackend::describe() const {
  // Starts as an object so that no sessions gives {} and not null.
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [session, settings] : applied_) value[session] = ipc::encodeSettings(settings);
  return value;
}

}  // namespace platform::service
