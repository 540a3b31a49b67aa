// The tool's standard output: one compact JSON object per line, flushed at once. Every line goes
// through here so that lines never interleave and nothing follows the result line.
//
// Thread-safe. Finish ends the process from whichever thread calls it first; a later caller
// blocks for good and the process ends without its line.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vpnctl {

// Writes the object and a line feed to standard output and flushes.
void Emit(const nlohmann::json& line);

// Prints the result line (`ok`, and `status` and `error` when given) and exits: 0 when ok, else 1.
[[noreturn]] void Finish(bool ok, std::optional<std::string> status = std::nullopt,
                         std::optional<std::string> error = std::nullopt);

// Ends the process with code 0 and prints nothing more (watch at the end of its input).
[[noreturn]] void ExitQuietly();

// The compact form of one line, without its line feed. Text that is not UTF-8 is replaced (U+FFFD)
// rather than failing: platform texts come from elsewhere.
std::string Serialize(const nlohmann::json& line);

}  // namespace vpnctl
