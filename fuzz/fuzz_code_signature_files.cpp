// The small files a signature check reads from disk, where anyone may have put anything: the
// bundle manifest (JSON) and the signed code directory. Either is read or refused; what is read
// names a valid identifier and, for a manifest, an executable inside the bundle; a code
// directory's resources are bundles' only, with paths inside the bundle, in ascending order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "code_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantorq::security;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto manifest = parseManifest(bytes)) {
    if (!isValidIdentifier(manifest->identifier) || !isValidIdentifier(manifest->executable) ||
        manifest->executable == "..") {
      __builtin_trap();
    }
  }
  if (const auto directory = decodeCodeDirectory(bytes)) {
    // What decodes encodes to the same bytes: one text per directory.
    if (encodeCodeDirectory(*directory) != bytes) __builtin_trap();
    if (!directory->resources.empty() && !directory->manifestSha256) __builtin_trap();
    for (std::size_t i = 0; i < directory->resources.size(); ++i) {
      const std::string& path = directory->resources[i].path;
      if (!isValidResourcePath(path) || (i > 0 && !(directory->resources[i - 1].path < path))) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
