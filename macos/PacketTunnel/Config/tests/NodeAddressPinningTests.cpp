#include "NodeAddressPinning.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "XrayConfigBuilder.h"

namespace {

using nlohmann::json;
using test_support::parseJson;

constexpr const char* kHost = "node.example.com";
constexpr const char* kIp = "192.0.2.10";

json vlessOutbound(const json& addresses, const json& streamSettings = nullptr) {
  json vnext = json::array();
  for (const auto& address : addresses) vnext.push_back({{"address", address}, {"port", 443}});
  json outbound = {{"tag", "proxy"}, {"protocol", "vless"}, {"settings", {{"vnext", vnext}}}};
  if (!streamSettings.is_null()) outbound["streamSettings"] = streamSettings;
  return outbound;
}

json pinned(const json& config) {
  return parseJson(NodeAddressPinning::pin(config.dump(), kHost, kIp));
}

TEST(NodeAddressPinning, EveryMatchingServerGetsTheAddressIgnoringCase) {
  json config = {{"outbounds", {vlessOutbound({"NODE.Example.com", "node.example.com", "other"})}}};
  json expected = {{"outbounds", {vlessOutbound({kIp, kIp, "other"})}}};
  EXPECT_EQ(pinned(config), expected);
}

TEST(NodeAddressPinning, DirectAddressInSettings) {
  json config = {
      {"outbounds", {{{"tag", "d"}, {"protocol", "freedom"}, {"settings", {{"address", kHost}}}}}}};
  EXPECT_EQ(pinned(config)["outbounds"][0]["settings"]["address"], kIp);
}

TEST(NodeAddressPinning, NamesAreRestoredWhereMissingOrEmpty) {
  json streamSettings = {
      {"tlsSettings", {{"serverName", ""}}}, {"realitySettings", {{"serverName", "kept.example"}}},
      {"xhttpSettings", {{"path", "/"}}},    {"splithttpSettings", {{"host", 5}}},
      {"wsSettings", {{"host", ""}}},        {"httpupgradeSettings", json::object()},
      {"grpcSettings", json::object()},      {"network", "xhttp"}};
  json expectedStream = {{"tlsSettings", {{"serverName", kHost}}},
                         {"realitySettings", {{"serverName", "kept.example"}}},
                         {"xhttpSettings", {{"path", "/"}, {"host", kHost}}},
                         {"splithttpSettings", {{"host", kHost}}},
                         {"wsSettings", {{"host", kHost}}},
                         {"httpupgradeSettings", {{"host", kHost}}},
                         {"grpcSettings", json::object()},
                         {"network", "xhttp"}};
  json result = pinned({{"outbounds", {vlessOutbound({kHost}, streamSettings)}}});
  EXPECT_EQ(result["outbounds"][0]["streamSettings"], expectedStream);
}

TEST(NodeAddressPinning, MatchedOutboundWithoutStreamSettingsGetsNone) {
  json result = pinned({{"outbounds", {vlessOutbound({kHost})}}});
  EXPECT_FALSE(result["outbounds"][0].contains("streamSettings"));
  EXPECT_EQ(pinned({{"outbounds",
                     {vlessOutbound({kHost}, json::object())}}})["outbounds"][0]["streamSettings"],
            json::object());
}

TEST(NodeAddressPinning, OnlyMatchedOutboundsChange) {
  json unrelated = vlessOutbound({"other.example"}, {{"tlsSettings", json::object()}});
  json config = {{"outbounds",
                  {unrelated,
                   vlessOutbound({kHost}),
                   {{"protocol", "freedom"}, {"tag", "direct"}, {"settings", json::object()}},
                   {{"protocol", "blackhole"}, {"tag", "block"}, {"settings", json::object()}}}},
                 {"routing", {{"rules", json::array()}}}};
  json expected = config;
  expected["outbounds"][1] = vlessOutbound({kIp});
  EXPECT_EQ(pinned(config), expected);
}

TEST(NodeAddressPinning, UnchangedTextComesBackByteForByte) {
  const std::string cases[] = {
      // No outbound names the host: the very text, not a re-serialisation.
      R"({ "outbounds" : [ {"settings": {"vnext": [{"address": "other"}]}}, {"tag":"x"} ], "b":1 })",
      R"({"outbounds": [{"settings": {"servers": [{"address": "node.example.com"}]}}]})",
      R"({"outbounds": [{"settings": "node.example.com"}]})",
      R"({"outbounds": [{"settings": {"vnext": [{"address": "node.example.com"}, 1]}}]})",
      R"({"outbounds": {"settings": {"address": "node.example.com"}}})",
      R"({"outbounds": [{"settings": {"address": "node.example.com"}}, 7]})",
      R"([{"outbounds": []}])",
      "not json",
      "",
      R"({"outbounds": [{"settings": {"address": "node.example.com"}}]} trailing)",
      // Nesting beyond what the reader accepts.
      R"({"outbounds": [{"settings": {"address": "node.example.com"}}], "x": )" +
          std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(NodeAddressPinning::pin(text, kHost, kIp), text) << text.substr(0, 100);
  }
  EXPECT_EQ(NodeAddressPinning::pin("{ not parsed", kIp, kIp), "{ not parsed");
}

TEST(NodeAddressPinning, BuilderDocumentIsStableUnderPinning) {
  test_support::TemporaryGroupContainer container;
  test_support::ScriptedResolver resolver({});
  // The name did not resolve during the build: pinning puts the address in afterwards.
  auto built = XrayConfigBuilder::build("vless://u@Node.Example.com?type=ws&security=tls&host=",
                                        XrayConfigBuilder::BuildMode{});
  ASSERT_TRUE(built);
  json document = parseJson(NodeAddressPinning::pin(*built, "Node.Example.com", kIp));
  EXPECT_EQ(document["outbounds"][0]["settings"]["vnext"][0]["address"], kIp);
  EXPECT_EQ(document["outbounds"][0]["streamSettings"]["tlsSettings"]["serverName"],
            "Node.Example.com");
  EXPECT_EQ(document["outbounds"][0]["streamSettings"]["wsSettings"],
            json({{"path", "/"}, {"host", "Node.Example.com"}}));
  EXPECT_EQ(document["outbounds"][1], parseJson(*built)["outbounds"][1]);
}

}  // namespace
