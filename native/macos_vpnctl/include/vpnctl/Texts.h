// The tool's fixed texts and the pure conversions behind its lines: status names, error texts,
// the connect input and the code requirements. No platform calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/tunnel_provider.h"
#include "platform/vpn_errors.h"

namespace vpnctl {

inline constexpr const char* kExtensionBundleIdentifier = "com.vantorq.vpn.PacketTunnel";
inline constexpr const char* kConfigurationDescription = "Vantorq VPN";
inline constexpr const char* kUsage =
    "usage: vantorq-vpnctl activate|connect|disconnect|status|watch|reset|restart-engine";

// "invalid", "disconnected", ... by the platform's numbering; "unknown" for any other value.
std::string statusName(int status);
inline std::string statusName(platform::VpnStatus status) {
  return statusName(static_cast<int>(status));
}

// "description (domain code)": how a failed activation is reported.
std::string activationErrorText(const platform::Error& error);
// "domain:code description" plus " | reason" when the error or its underlying error gives one.
std::string statusDisconnectErrorText(const platform::Error& error);
// "domain:code description", without a reason.
std::string watchDisconnectErrorText(const platform::Error& error);

// The provider configuration from connect's standard input: vlessConfig (a non-empty string),
// xrayConfig (any string) and healthSocksPort (any JSON number), members of other types left out.
// None when there is no usable vlessConfig (empty input, not JSON, not an object).
std::optional<platform::ProviderDictionary> providerConfigurationFromInput(std::string_view input);

// The requirement the platform checks the extension's code against, and the one the parent must
// satisfy; both name the team.
std::string designatedRequirement(const std::string& teamIdentifier);
std::string parentRequirement(const std::string& teamIdentifier);

// The bytes as text when they are well-formed UTF-8; none otherwise.
std::optional<std::string> decodeUtf8(const std::vector<std::uint8_t>& bytes);

}  // namespace vpnctl
