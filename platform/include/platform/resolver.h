// The system resolver, IPv4 only. One blocking address-information query per call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Every IPv4 address the system resolver returns for the name, as dotted text, in the order
// returned (duplicates kept). Empty when the lookup fails or finds nothing. Thread-safe.
std::vector<std::string> resolveIPv4Addresses(const std::string& hostname);

namespace testing {

// While an instance lives, resolveIPv4Addresses answers from the script instead of the system.
// For tests only: production code never installs one.
class ScopedResolverScript {
 public:
  using Script = std::function<std::vector<std::string>(const std::string& hostname)>;
  explicit ScopedResolverScript(Script script);
  ~ScopedResolverScript();
  ScopedResolverScript(const ScopedResolverScript&) = delete;
  ScopedResolverScript& operator=(const ScopedResolverScript&) = delete;

 private:
  Script previous_;
};

}  // namespace testing
}  // namespace platform
