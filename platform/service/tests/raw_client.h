// What a client sees on a raw connection to the service, for tests that speak the wire format
// themselves (as another program, as another user, or with broken frames).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform::service::testing {

// Reads the connection until a message comes that `wanted` accepts (any, without it): that
// message; nothing when the connection ends first or sends what is not a message.
std::optional<nlohmann::json> nextMessage(
    int fd, const std::function<bool(const nlohmann::json&)>& wanted = nullptr);

// Sends `message` with the id `id` and waits for its reply; notices on the way are handed to
// `notice` when given. Nothing when the connection ends first.
std::optional<nlohmann::json> requestOn(
    int fd, nlohmann::json message, std::uint64_t id = 1,
    const std::function<void(const nlohmann::json&)>& notice = nullptr);

// Runs `work` in a child process that has become another user (`uid`, `gid` and `groups`), and
// returns what it returned. Needs root.
std::string asUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                   const std::function<std::string()>& work);

// Reads on `fd` give up after `limit`, so a service that never answers fails a test instead of
// hanging it.
void receiveTimeout(int fd, std::chrono::seconds limit);

// A connection to the service's socket; an empty descriptor (-1) when it cannot be made.
int connectTo(const std::filesystem::path& socket);

}  // namespace platform::service::testing
