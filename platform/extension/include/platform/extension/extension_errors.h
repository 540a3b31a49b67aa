// The errors the extension's side of the channel reports itself (the provider's own errors travel
// unchanged): a request it cannot serve, or a service it cannot reach.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform::extension {

inline constexpr const char* kExtensionErrorDomain = "com.vantorq.platform.extension";

enum class ExtensionErrorCode : std::int64_t {
  malformedRequest = 1,      // a member missing or of the wrong type
  unknownRequest = 2,        // a request type the extension does not serve
  tunnelAlreadyRunning = 3,  // a second startTunnel while one is running
  noTunnelRunning = 4,       // a provider message with no tunnel
  providerUnavailable = 5,   // the factory made no provider, or an entry point threw
  requestDropped = 6,        // the provider let go of a completion without calling it
  serviceUnavailable = 7,    // the channel closed before the service answered
  malformedReply = 8,        // the service's reply could not be read
};

inline Error extensionError(ExtensionErrorCode code, std::string description,
                            std::optional<std::string> reason = std::nullopt) {
  return Error(kExtensionErrorDomain, static_cast<std::int64_t>(code), std::move(description),
               std::move(reason));
}

}  // namespace platform::extension
