// What the addon reads from the platform's answers, apart from Node: which configuration is this
// system's, the names of connection statuses, and the text of a provider's reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vpn_manager.h"

namespace vantorq::addon {

inline constexpr const char* kExtensionBundleIdentifier = "com.vantorq.vpn.PacketTunnel";

// The first configuration of this system: a tunnel-provider protocol naming our extension.
std::shared_ptr<platform::vpn::TunnelProviderManager> FindVantorqManager(
    const std::vector<std::shared_ptr<platform::vpn::TunnelProviderManager>>& managers);

// The platform's name of a connection status; "unknown" for a value it does not define.
std::string StatusName(platform::VpnStatus status);

// The text of a reply: itself when it is well-formed UTF-8, else empty.
std::string Utf8TextOrEmpty(const std::vector<std::uint8_t>& bytes);

}  // namespace vantorq::addon
