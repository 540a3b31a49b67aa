// The share-link parser and everything a build does with its record short of resolving names:
// any bytes must give a record or nothing, never a crash or a partial record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "VlessConfigConverter.h"
#include "XrayConfigBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = VlessConfigConverter::parseVlessURI(text);
  if (!parsed) return 0;
  if (parsed->host.empty() || parsed->uuid.empty() || parsed->port < 1 || parsed->port > 65535) {
    __builtin_trap();
  }
  if (!XrayConfigBuilder::validateTransportError(*parsed)) {
    (void)XrayConfigBuilder::buildStreamSettings(*parsed);
  }
  return 0;
}
