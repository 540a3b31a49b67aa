// The allow-list policy over an engine configuration sent by the host application. The host's
// text is never run as it arrives: sanitize() parses it, refuses everything outside a small known
// subset, rewrites the log, api and stats sections and the settings of freedom and blackhole
// outbounds to fixed values, and returns the text the engine will actually run.
//
// Stateless: sanitize() may be called from any thread at the same time; it keeps nothing between
// calls and its tables are immutable constants. Any text up to kMaxConfigBytes is answered with a
// result, whatever it holds (deep nesting, invalid UTF-8, NUL characters, duplicate keys); longer
// texts are refused before they are parsed. Only std::bad_alloc can escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace HostXrayConfigPolicy {

inline constexpr std::size_t kMaxConfigBytes = 2'000'000;

// The policy's only error: what was refused, as a short English phrase.
struct Rejection {
  std::string reason;

  // The form the tunnel start reports to the system.
  std::string description() const { return "VANTORQ_CONFIG_REJECTED: " + reason; }
  bool operator==(const Rejection&) const = default;
};

// Either the sanitised configuration text or the rejection. Reading the side that is not there
// throws std::bad_variant_access, so a refusal cannot pass for a configuration.
class [[nodiscard]] Result {
 public:
  static Result accepted(std::string text) { return Result(std::move(text)); }
  static Result rejected(Rejection rejection) { return Result(std::move(rejection)); }

  bool ok() const { return std::holds_alternative<std::string>(value_); }
  explicit operator bool() const { return ok(); }
  const std::string& text() const { return std::get<std::string>(value_); }
  const Rejection& rejection() const { return std::get<Rejection>(value_); }

 private:
  explicit Result(std::variant<std::string, Rejection> value) : value_(std::move(value)) {}
  std::variant<std::string, Rejection> value_;
};

// The sanitised configuration as compact JSON (member order has no meaning), or the first reason
// it was refused.
Result sanitize(std::string_view config);

}  // namespace HostXrayConfigPolicy
