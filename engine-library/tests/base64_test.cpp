#include "base64.h"

#include <gtest/gtest.h>

namespace {

using engine_library::decodeBase64;
using engine_library::encodeBase64;

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(encodeBase64(plain), encoded);
    EXPECT_EQ(decodeBase64(encoded).bytes, plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(decodeBase64(encodeBase64(all)).bytes, all);
}

TEST(Base64, MalformedTextNamesTheByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg=", "illegal base64 data at input byte 0"},
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 3"},
      {"Zm9v-_==", "illegal base64 data at input byte 4"},
  };
  for (auto [text, error] : cases) {
    auto decoded = decodeBase64(text);
    EXPECT_FALSE(decoded.bytes) << text;
    EXPECT_EQ(decoded.error, error) << text;
  }
}

}  // namespace
