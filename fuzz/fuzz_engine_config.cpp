// Any bytes are read into a configuration or refused with a reason; a refusal never repeats an
// unbounded part of the input, and nothing crashes, whatever the nesting or the size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto config = engine::core::readConfig(bytes);
  if (!config) {
    if (config.error().empty()) __builtin_trap();
    // Every quoted part is cut short, so a reason stays a line, not a copy of the input.
    if (config.error().size() > 4096) __builtin_trap();
  }
  return 0;
}
