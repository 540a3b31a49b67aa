// Any text is answered with a configuration or a rejection. An accepted configuration is a JSON
// object holding the fixed log, api and stats sections, and policing it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BoundedJson.h"
#include "HostXrayConfigPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view config(reinterpret_cast<const char*>(data), size);
  const auto result = HostXrayConfigPolicy::sanitize(config);
  if (!result) {
    if (result.rejection().reason.empty()) __builtin_trap();
    return 0;
  }
  const auto parsed = BoundedJson::parse(result.text());
  if (!parsed || !parsed->is_object()) __builtin_trap();
  for (const char* key : {"log", "api", "stats", "inbounds", "outbounds"}) {
    if (!parsed->contains(key)) __builtin_trap();
  }
  // The fixed sections may make the text longer than the limit; only then may it be refused.
  if (result.text().size() <= HostXrayConfigPolicy::kMaxConfigBytes) {
    const auto again = HostXrayConfigPolicy::sanitize(result.text());
    if (!again || again.text() != result.text()) __builtin_trap();
  }
  return 0;
}
