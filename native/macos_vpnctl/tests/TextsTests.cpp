// The tool's texts and conversions on their own: what the lines say for given platform values.
#include <gtest/gtest.h>

#include "vpnctl/Output.h"
#include "vpnctl/Texts.h"

namespace vpnctl {
namespace {

using nlohmann::json;

TEST(StatusNames, EveryPlatformValueAndTheRest) {
  const std::pair<int, const char*> cases[] = {
      {0, "invalid"},   {1, "disconnected"}, {2, "connecting"},
      {3, "connected"}, {4, "reasserting"},  {5, "disconnecting"},
      {6, "unknown"},   {-1, "unknown"},     {1000, "unknown"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(statusName(value), name) << value;
}

TEST(ErrorTexts, DisconnectErrorsWithAndWithoutAReason) {
  auto underlying = [](std::optional<std::string> reason) {
    return std::make_shared<const platform::Error>("com.example.inner", 5, "inner description",
                                                   std::move(reason));
  };
  struct Case {
    const char* name;
    platform::Error error;
    std::string status;
  };
  const Case cases[] = {
      {"no reason anywhere", {"d", 7, "it failed"}, "d:7 it failed"},
      {"own failure reason", {"d", 7, "it failed", "own reason"}, "d:7 it failed | own reason"},
      {"underlying reason first",
       {"d", -3, "it failed", "own reason", underlying("inner reason")},
       "d:-3 it failed | inner reason"},
      {"underlying description without its reason",
       {"d", 7, "it failed", "own reason", underlying(std::nullopt)},
       "d:7 it failed | inner description"},
      {"empty description", {"d", 2, ""}, "d:2 "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(statusDisconnectErrorText(test.error), test.status);
    // watch never adds the reason
    EXPECT_EQ(watchDisconnectErrorText(test.error), test.error.domain + ":" +
                                                        std::to_string(test.error.code) + " " +
                                                        test.error.localizedDescription);
  }
  EXPECT_EQ(activationErrorText({"com.vantorq.platform.systemextension", 11, "request canceled"}),
            "request canceled (com.vantorq.platform.systemextension 11)");
}

TEST(ConnectInput, OnlyAUsableServerMakesAConfiguration) {
  const char* refused[] = {
      "",
      "   ",
      "not json",
      R"(["vlessConfig", "vless://x"])",
      R"("vless://x")",
      R"({"vlessConfig": ""})",
      R"({"vlessConfig": 5})",
      R"({"vlessConfig": null})",
      R"({"xrayConfig": "{}"})",
      R"({"vlessConfig": "vless://x")",
  };
  for (const char* input : refused) {
    EXPECT_EQ(providerConfigurationFromInput(input), std::nullopt) << input;
  }
}

TEST(ConnectInput, MembersOfTheRightTypeAreCopiedAsTheyAre) {
  struct Case {
    const char* input;
    json expected;
  };
  const Case cases[] = {
      {R"({"vlessConfig": "vless://a"})", {{"vlessConfig", "vless://a"}}},
      {R"({"vlessConfig": "vless://a", "xrayConfig": "", "healthSocksPort": 1080, "x": 1})",
       {{"vlessConfig", "vless://a"}, {"xrayConfig", ""}, {"healthSocksPort", 1080}}},
      {R"({"vlessConfig": "vless://a", "xrayConfig": {}, "healthSocksPort": "1080"})",
       {{"vlessConfig", "vless://a"}}},
      {R"({"vlessConfig": "vless://a", "healthSocksPort": 1080.5})",
       {{"vlessConfig", "vless://a"}, {"healthSocksPort", 1080.5}}},
      {R"({"vlessConfig": "vless://a", "healthSocksPort": true})", {{"vlessConfig", "vless://a"}}},
  };
  for (const auto& test : cases) {
    auto configuration = providerConfigurationFromInput(test.input);
    ASSERT_TRUE(configuration) << test.input;
    EXPECT_EQ(json(*configuration), test.expected) << test.input;
  }
  // A number stays the kind of number it was.
  auto port = providerConfigurationFromInput(R"({"vlessConfig": "v", "healthSocksPort": 7})");
  EXPECT_TRUE(port->at("healthSocksPort").is_number_integer());
}

TEST(Requirements, NameTheTeam) {
  EXPECT_EQ(parentRequirement("TEAM1"),
            R"(anchor apple generic and certificate leaf[subject.OU] = "TEAM1")");
  EXPECT_EQ(designatedRequirement("TEAM1"),
            R"(identifier "com.vantorq.vpn.PacketTunnel" and anchor apple generic and )"
            R"(certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and )"
            R"(certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and )"
            R"(certificate leaf[subject.OU] = "TEAM1")");
}

TEST(Utf8, WellFormedTextOnly) {
  using Bytes = std::vector<std::uint8_t>;
  const std::pair<Bytes, bool> cases[] = {
      {{}, true},
      {{'o', 'k'}, true},
      {{0xD0, 0xBF}, true},               // п
      {{0xF0, 0x9F, 0x94, 0xB5}, true},   // 🔵
      {{0xFF}, false},                    // never a UTF-8 byte
      {{0xD0}, false},                    // cut short
      {{0xC0, 0xAF}, false},              // overlong
      {{0xED, 0xA0, 0x80}, false},        // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},  // past U+10FFFF
      {{'o', 0x80, 'k'}, false},          // a continuation byte alone
  };
  for (const auto& [bytes, wellFormed] : cases) {
    auto text = decodeUtf8(bytes);
    EXPECT_EQ(text.has_value(), wellFormed) << ::testing::PrintToString(bytes);
    if (text) {
      EXPECT_EQ(*text, std::string(bytes.begin(), bytes.end()));
    }
  }
}

TEST(Lines, CompactAndNeverRefusedForBadText) {
  EXPECT_EQ(Serialize({{"ok", false}, {"error", "a \"b\"\n"}}),
            R"({"error":"a \"b\"\n","ok":false})");
  EXPECT_EQ(Serialize({{"status", std::string("x\xFFy")}}), "{\"status\":\"x\xEF\xBF\xBDy\"}");
}

}  // namespace
}  // namespace vpnctl
