// The errors a failed tunnel start reports to the platform: one domain, codes 1 to 5, Russian
// descriptions for people, and the bare detail as the failure reason where there is one.
#pragma once

#include <string>

#include "platform/error.h"

namespace TunnelFailure {

inline constexpr const char* kDomain = "com.vantorq.vpn.PacketTunnel";

platform::Error noConfig();
platform::Error socketpairFailed(int errorNumber);
platform::Error engineStartFailed(const std::string& engine, const std::string& detail);
platform::Error networkSettings(const platform::Error& platformError);
platform::Error configRejected(const std::string& message);

}  // namespace TunnelFailure
