// The errors the VPN platform itself reports to clients: configuration and connection failures,
// and system-extension activation failures, each in a domain of its own.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace platform {

inline constexpr const char* kVpnErrorDomain = "com.vantorq.platform.vpn";
inline constexpr const char* kSystemExtensionErrorDomain = "com.vantorq.platform.systemextension";

enum class VpnErrorCode : std::int64_t {
  configurationInvalid = 1,
  configurationDisabled = 2,
  connectionFailed = 3,
  configurationStale = 4,
  configurationReadWriteFailed = 5,
  configurationUnknown = 6,
  serviceUnavailable = 7,  // the platform service cannot be reached or refused this client
};

enum class SystemExtensionErrorCode : std::int64_t {
  unknown = 1,
  extensionNotFound = 4,
  extensionMissingIdentifier = 5,
  codeSignatureInvalid = 8,
  validationFailed = 9,
  requestCanceled = 11,
  requestSuperseded = 12,  // the same requester asked again; the newer request goes on
  authorizationRequired = 13,
};

inline Error vpnError(VpnErrorCode code, std::string description,
                      std::optional<std::string> reason = std::nullopt) {
  return Error(kVpnErrorDomain, static_cast<std::int64_t>(code), std::move(description),
               std::move(reason));
}

inline Error systemExtensionError(SystemExtensionErrorCode code, std::string description,
                                  std::optional<std::string> reason = std::nullopt) {
  return Error(kSystemExtensionErrorDomain, static_cast<std::int64_t>(code), std::move(description),
               std::move(reason));
}

// A connection's status, numbered as the desktop platform numbers them.
enum class VpnStatus : int {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

}  // namespace platform
