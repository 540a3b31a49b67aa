// Pinning never fails: any configuration text comes back rewritten or unchanged, and a rewritten
// text is again a JSON object.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "NodeAddressPinning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view config(reinterpret_cast<const char*>(data), size);
  for (const char* host : {"node.example.com", "NODE.example.com"}) {
    const std::string pinned = NodeAddressPinning::pin(config, host, "192.0.2.10");
    if (pinned != config && !nlohmann::json::parse(pinned, nullptr, false).is_object()) {
      __builtin_trap();
    }
  }
  return 0;
}
