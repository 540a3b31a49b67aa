// The platform's error value: what a failed operation hands to its completion, and what a provider
// hands back to the platform. A plain value; copies share the underlying error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace platform {

struct Error {
  Error() = default;
  Error(std::string errorDomain, std::int64_t errorCode, std::string description,
        std::optional<std::string> reason = std::nullopt,
        std::shared_ptr<const Error> underlying = nullptr)
      : domain(std::move(errorDomain)),
        code(errorCode),
        localizedDescription(std::move(description)),
        failureReason(std::move(reason)),
        underlyingError(std::move(underlying)) {}

  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
  std::optional<std::string> failureReason;
  std::shared_ptr<const Error> underlyingError;

  // The plain text form, for logs: Error Domain=<domain> Code=<code> "<description>", followed by
  // FailureReason="<reason>" and UnderlyingError={<its text form>} when present.
  std::string text() const;

  friend bool operator==(const Error& a, const Error& b);
};

// Errors that this platform layer itself reports.
inline constexpr const char* kPlatformErrorDomain = "com.vantorq.platform";

}  // namespace platform
