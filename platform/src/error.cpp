#include "platform/error.h"

namespace platform {

std::string Error::text() const {
  std::string out = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
                    localizedDescription + "\"";
  if (failureReason) out += " FailureReason=\"" + *failureReason + "\"";
  if (underlyingError) out += " UnderlyingError={" + underlyingError->text() + "}";
  return out;
}

bool operator==(const Error& a, const Error& b) {
  if (a.domain != b.domain || a.code != b.code ||
      a.localizedDescription != b.localizedDescription || a.failureReason != b.failureReason) {
    return false;
  }
  if (!a.underlyingError || !b.underlyingError) return !a.underlyingError && !b.underlyingError;
  return *a.underlyingError == *b.underlyingError;
}

}  // namespace platform
