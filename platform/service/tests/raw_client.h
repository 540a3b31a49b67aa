// What a client sees on a raw connection to the service, for tests that speak the wire format
// themselves (as another program, as another user, or with broken frames).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace platform::service::testing {

// Reads the connection until a message comes that `wanted` accepts (any, without it): that
// message; nothing when the connection ends first or sends what is not a message.
std::optional<nlohmann::json> nextMessage(
    int fd, const std::function<bool(const nlohmann::json&)>& wanted = nullptr);

}  // namespace platform::service::testing
