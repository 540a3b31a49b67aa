// The XHTTP "extra" reader: any text gives a JSON object or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "XrayConfigBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto extra = XrayConfigBuilder::parseXhttpExtraJSON(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (extra && !extra->is_object()) __builtin_trap();
  if (extra) (void)extra->dump();
  return 0;
}
