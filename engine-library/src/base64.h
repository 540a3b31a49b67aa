// Standard base64 (RFC 4648 alphabet, padded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine_library {

std::string encodeBase64(std::string_view bytes);

struct Base64Decoded {
  std::optional<std::string> bytes;
  std::string error;  // set when bytes is empty: names the offending input byte
};
Base64Decoded decodeBase64(std::string_view text);

}  // namespace engine_library
