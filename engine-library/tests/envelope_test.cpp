#include <gtest/gtest.h>

#include "base64.h"
#include "layers.h"

namespace {

using engine_library::decodeBase64;
using engine_library::decodeCallError;
using engine_library::encodeBase64;
using engine_library::EncodeToBase64;

TEST(Envelope, WrittenWithSuccessFirstAndEmptyFieldsLeftOut) {
  EXPECT_EQ(decodeBase64(EncodeToBase64("", std::nullopt)).bytes, R"({"success":true})");
  EXPECT_EQ(decodeBase64(EncodeToBase64("d", std::string("bad"))).bytes,
            R"({"success":false,"data":"d","error":"bad"})");
  // Bytes that are not UTF-8 in an error text are replaced, never lose the error.
  EXPECT_EQ(decodeCallError(EncodeToBase64("", std::string("bad \xFF byte"))),
            "bad \xEF\xBF\xBD"
            " byte");
}

TEST(Envelope, DecodedIntoAFailureText) {
  const std::pair<std::string, std::string> cases[] = {
      {EncodeToBase64("", std::nullopt), ""},
      {EncodeToBase64("", std::string("engine said no")), "engine said no"},
      {encodeBase64(R"({"success":false})"), "xray call failed"},
      {encodeBase64(R"({"success":false,"error":""})"), "xray call failed"},
      {encodeBase64(R"({"error":"x"})"), "x"},
      {encodeBase64(R"({"success":true,"error":"ignored"})"), ""},
      {encodeBase64("not json"), "not json"},
      {encodeBase64(R"({"success":"yes"})"), R"({"success":"yes"})"},
      {encodeBase64("[1]"), "[1]"},
      {"%%%%", "illegal base64 data at input byte 0"},
      {"", "xray call failed"},  // an empty envelope is never success
  };
  for (const auto& [envelope, failure] : cases) {
    EXPECT_EQ(decodeCallError(envelope), failure) << envelope;
  }
}

TEST(Envelope, RequestRecordRoundTrip) {
  auto request = engine_library::NewXrayRunFromJSONRequest("", "", R"({"a":1})");
  ASSERT_FALSE(request.error);
  EXPECT_EQ(decodeBase64(request.request).bytes, R"({"configJSON":"{\"a\":1}"})");
  auto invalid = engine_library::NewXrayRunFromJSONRequest("", "", "\xC3");
  ASSERT_TRUE(invalid.error);
  EXPECT_NE(invalid.error->find("UTF-8"), std::string::npos) << *invalid.error;
  // A damaged request comes back as a failing envelope, not a crash.
  EXPECT_EQ(decodeCallError(engine_library::RunXrayFromJSON("@@@@")),
            "illegal base64 data at input byte 0");
  EXPECT_EQ(decodeCallError(engine_library::RunXrayFromJSON(encodeBase64("[]"))),
            "request is not a JSON object");
}

}  // namespace
