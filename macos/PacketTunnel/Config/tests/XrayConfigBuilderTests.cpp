#include "XrayConfigBuilder.h"

#include <gtest/gtest.h>

#include "IPv4Text.h"
#include "TestSupport.h"
#include "platform/product_settings.h"
#include "platform/system_log.h"

namespace {

using nlohmann::json;
using test_support::ConfigTest;
using test_support::parseJson;
using test_support::ScriptedResolver;
using XrayConfigBuilder::BuildMode;

const BuildMode kTunnel = BuildMode::tunnel(1420);

json privateRangesRule() {
  return {{"type", "field"},
          {"ip",
           {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
            "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4"}},
          {"outboundTag", "direct"}};
}

class XrayConfigBuilderTest : public ConfigTest {
 protected:
  platform::testing::ScopedProductSettings settings_{[] {
    platform::ProductSettings settings;
    settings.vendorServiceDomains = {"vendor.example", "api.vendor.example"};
    return settings;
  }()};
  ScriptedResolver resolver_{{{"203.0.113.7", {"203.0.113.7"}},
                              {"node.example.com", {"192.0.2.3", "192.0.2.20", "192.0.2.3"}},
                              {"ten.example.com", {"9.0.0.1", "10.0.0.9"}}}};
  platform::SystemLogCapture log_;
};

TEST_F(XrayConfigBuilderTest, WholeDocumentForAnIPv4Server) {
  auto text = XrayConfigBuilder::build(
      "vless://id-1@203.0.113.7:8443?type=tcp&security=tls&sni=edge.example#n", kTunnel);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << "compact";
  const json expected = {
      {"log", {{"loglevel", "warning"}}},
      {"policy",
       {{"levels",
         {{"0",
           {{"handshake", 4},
            {"connIdle", 120},
            {"uplinkOnly", 2},
            {"downlinkOnly", 5},
            {"statsUserUplink", false},
            {"statsUserDownlink", false},
            {"bufferSize", 8}}}}},
        {"system",
         {{"statsInboundUplink", false},
          {"statsInboundDownlink", false},
          {"statsOutboundUplink", false},
          {"statsOutboundDownlink", false}}}}},
      {"dns", {{"servers", {"8.8.8.8", "1.1.1.1", "8.8.4.4"}}, {"queryStrategy", "UseIPv4"}}},
      {"inbounds",
       json::array({{{"tag", "tun-in"},
                     {"protocol", "tun"},
                     {"settings",
                      {{"name", "xray0"},
                       {"mtu", 1420},
                       {"gateway", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
                       {"dns", {"1.1.1.1", "8.8.4.4"}},
                       {"userLevel", 0}}},
                     {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}}}},
                    {{"tag", "health-check-in"},
                     {"listen", "127.0.0.1"},
                     {"port", 31808},
                     {"protocol", "socks"},
                     {"settings", {{"auth", "noauth"}, {"udp", true}}}}})},
      {"outbounds",
       json::array(
           {{{"protocol", "vless"},
             {"tag", "proxy"},
             {"settings",
              {{"vnext", json::array({{{"address", "203.0.113.7"},
                                       {"port", 8443},
                                       {"users", json::array({{{"id", "id-1"},
                                                               {"encryption", "none"}}})}}})}}},
             {"streamSettings",
              {{"network", "tcp"},
               {"sockopt", {{"tcpKeepAliveIdle", 20}, {"tcpKeepAliveInterval", 10}}},
               {"security", "tls"},
               {"tlsSettings",
                {{"serverName", "edge.example"},
                 {"fingerprint", "chrome"},
                 {"alpn", {"h2", "http/1.1"}}}},
               {"tcpSettings", {{"header", {{"type", "none"}}}}}}}},
            {{"protocol", "freedom"}, {"tag", "direct"}, {"settings", json::object()}},
            {{"protocol", "blackhole"}, {"tag", "block"}, {"settings", json::object()}}})},
      {"routing",
       {{"domainStrategy", "AsIs"},
        {"rules",
         json::array({{{"type", "field"}, {"ip", {"203.0.113.7/32"}}, {"outboundTag", "direct"}},
                      privateRangesRule(),
                      {{"type", "field"},
                       {"domain", {"domain:vendor.example", "domain:api.vendor.example"}},
                       {"outboundTag", "direct"}},
                      {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}}})}}},
  };
  EXPECT_EQ(parseJson(*text), expected);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"🔵 [XrayConfig] TUN for 203.0.113.7:8443 [tcp/tls] "
                                     "uplinkDirect=203.0.113.7/32"});
}

TEST_F(XrayConfigBuilderTest, ResolvedNameIsUsedInTextOrder) {
  auto document =
      parseJson(*XrayConfigBuilder::build("vless://u@node.example.com?type=xhttp&security=reality"
                                          "&pbk=k&mode=auto",
                                          kTunnel));
  EXPECT_EQ(document["outbounds"][0]["settings"]["vnext"][0]["address"], "192.0.2.20");
  EXPECT_EQ(document["routing"]["rules"][0]["ip"], json({"192.0.2.20/32", "192.0.2.3/32"}));
  EXPECT_EQ(document["dns"]["hosts"], json({{"domain:node.example.com", "192.0.2.20"}}));
  EXPECT_EQ(log_.lines().back(),
            "🔵 [XrayConfig] TUN for 192.0.2.20:443 [xhttp/reality] "
            "uplinkDirect=192.0.2.20/32,192.0.2.3/32");
  EXPECT_EQ(resolver_.lookups(), 2) << "one lookup for the address, one for the direct list";

  EXPECT_EQ(XrayConfigBuilder::resolveOutboundAddress("ten.example.com"), "10.0.0.9");
}

TEST_F(XrayConfigBuilderTest, UnresolvedOrIPv6HostIsWrittenAsGiven) {
  for (auto [link, address] : {std::pair{"vless://u@unknown.example:443", "unknown.example"},
                               std::pair{"vless://u@[2001:db8::1]:443", "2001:db8::1"}}) {
    auto text = XrayConfigBuilder::build(link, kTunnel);
    ASSERT_TRUE(text) << link;
    auto document = parseJson(*text);
    EXPECT_EQ(document["outbounds"][0]["settings"]["vnext"][0]["address"], address);
    EXPECT_EQ(document["routing"]["rules"][0], privateRangesRule()) << "no server rule";
    EXPECT_FALSE(document["dns"].contains("hosts"));
    EXPECT_EQ(log_.lines().back(),
              std::string("🔵 [XrayConfig] TUN for ") + address + ":443 [tcp/none] uplinkDirect=");
  }
}

TEST_F(XrayConfigBuilderTest, LiteralHostIsNotLookedUpForItsAddress) {
  // A literal that the resolver does not know still gives itself as address and /32 rule.
  auto document = parseJson(*XrayConfigBuilder::build("vless://u@198.51.100.1", kTunnel));
  EXPECT_EQ(document["outbounds"][0]["settings"]["vnext"][0]["address"], "198.51.100.1");
  EXPECT_EQ(document["routing"]["rules"][0]["ip"], json({"198.51.100.1/32"}));
  EXPECT_EQ(resolver_.lookups(), 1) << "only the direct list asks the resolver";
}

TEST_F(XrayConfigBuilderTest, FlowAndMtu) {
  auto plain =
      parseJson(*XrayConfigBuilder::build("vless://u@203.0.113.7", BuildMode::tunnel(9000)));
  EXPECT_EQ(plain["outbounds"][0]["settings"]["vnext"][0]["users"][0],
            json({{"id", "u"}, {"encryption", "none"}}));
  EXPECT_EQ(plain["inbounds"][0]["settings"]["mtu"], 9000);
  auto withFlow =
      parseJson(*XrayConfigBuilder::build("vless://u@203.0.113.7?flow=xtls-rprx-vision", kTunnel));
  EXPECT_EQ(withFlow["outbounds"][0]["settings"]["vnext"][0]["users"][0]["flow"],
            "xtls-rprx-vision");
}

TEST_F(XrayConfigBuilderTest, RefusalsAndTheirTexts) {
  struct Case {
    const char* link;
    const char* logLine;  // the last log line of the failed build
    const char* reason;   // validationError
  };
  const Case cases[] = {
      {"not a link", "❌ [XrayConfig] Не удалось распарсить VLESS URI", "malformed VLESS URI"},
      {"vless://u@h?type=kcp",
       "❌ [XrayConfig] engine=xray ожидает tcp/xhttp/splithttp, получен kcp",
       "Xray requires tcp/xhttp/splithttp, got kcp"},
      {"vless://u@h?security=ssl", "❌ [XrayConfig] Неподдерживаемый security=ssl",
       "unsupported security: ssl"},
      {"vless://u@h?type=xhttp&mode=fast", "❌ [XrayConfig] Неподдерживаемый XHTTP mode=fast",
       "unsupported XHTTP mode: fast"},
  };
  for (const auto& c : cases) {
    log_.clear();
    EXPECT_FALSE(XrayConfigBuilder::build(c.link, kTunnel)) << c.link;
    ASSERT_FALSE(log_.lines().empty());
    EXPECT_EQ(log_.lines().back(), c.logLine);
    EXPECT_EQ(XrayConfigBuilder::validationError(c.link), c.reason);
    EXPECT_EQ(XrayConfigBuilder::buildFailureText(c.link), c.reason);
  }
  EXPECT_EQ(resolver_.lookups(), 0) << "refused links are never resolved";
}

TEST_F(XrayConfigBuilderTest, ValidLinksHaveNoValidationError) {
  for (const char* link : {"vless://u@h", "vless://u@h?type=ws", "vless://u@h?type=grpc",
                           "vless://u@h?type=splithttp", "vless://u@h?type=raw&security=tls"}) {
    EXPECT_EQ(XrayConfigBuilder::validationError(link), std::nullopt) << link;
    EXPECT_TRUE(XrayConfigBuilder::build(link, kTunnel)) << link;
  }
  EXPECT_EQ(XrayConfigBuilder::validationError("vless://u@h?type=WS"), std::nullopt);
}

TEST_F(XrayConfigBuilderTest, SameLinkTwiceGivesTheSameDocument) {
  const char* link = "vless://u@node.example.com?type=ws&security=tls&host=cdn.example";
  EXPECT_EQ(parseJson(*XrayConfigBuilder::build(link, kTunnel)),
            parseJson(*XrayConfigBuilder::build(link, kTunnel)));
}

TEST(IPv4Text, LiteralTest) {
  for (const char* literal : {"1.2.3.4", "999.1.1.1", "000.0.0.0", "255.255.255.255"}) {
    EXPECT_TRUE(IPv4Text::isLiteral(literal)) << literal;
  }
  for (const char* other : {"", "1.2.3", "1.2.3.4.5", "1.2.3.4 ", " 1.2.3.4", "1234.1.1.1",
                            "1..2.3", "1.2.3.", "a.b.c.d", "::1", "1.2.3.4/32", "\xD9\xA1.1.1.1"}) {
    EXPECT_FALSE(IPv4Text::isLiteral(other)) << other;
  }
}

TEST(IPv4Text, ResolveDropsEmptiesAndDuplicates) {
  ScriptedResolver resolver({{"n", {"192.0.2.1", "", "192.0.2.1", "192.0.2.2"}}});
  EXPECT_EQ(IPv4Text::resolve("n"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(IPv4Text::resolve("other").empty());
}

}  // namespace

TEST_F(XrayConfigBuilderTest, ProxyModeReplacesTheTunnelInboundsOnly) {
  const char* link = "vless://id-1@203.0.113.7:8443?type=ws&security=tls&sni=edge.example#n";
  const json tunnel = parseJson(*XrayConfigBuilder::build(link, kTunnel));
  struct Case {
    const char* name;
    BuildMode mode;
    json inbounds;
  };
  const json socks = {{"tag", "socks-in"},
                      {"listen", "127.0.0.1"},
                      {"port", 1080},
                      {"protocol", "socks"},
                      {"settings", {{"auth", "noauth"}, {"udp", true}}}};
  const json http = {{"tag", "http-in"},
                     {"listen", "::1"},
                     {"port", 8080},
                     {"protocol", "http"},
                     {"settings", json::object()}};
  const Case cases[] = {
      {"socks", BuildMode::proxy(XrayConfigBuilder::ListenAddress{"127.0.0.1", 1080}, std::nullopt),
       json::array({socks})},
      {"http", BuildMode::proxy(std::nullopt, XrayConfigBuilder::ListenAddress{"::1", 8080}),
       json::array({http})},
      {"both",
       BuildMode::proxy(XrayConfigBuilder::ListenAddress{"127.0.0.1", 1080},
                        XrayConfigBuilder::ListenAddress{"::1", 8080}),
       json::array({socks, http})},
  };
  for (const auto& c : cases) {
    log_.clear();
    auto text = XrayConfigBuilder::build(link, c.mode);
    ASSERT_TRUE(text) << c.name;
    json document = parseJson(*text);
    EXPECT_EQ(document["inbounds"], c.inbounds) << c.name;
    document["inbounds"] = tunnel["inbounds"];
    EXPECT_EQ(document, tunnel) << c.name << ": everything but the inbounds as the tunnel's";
    EXPECT_EQ(log_.lines().back(),
              "🔵 [XrayConfig] proxy for 203.0.113.7:8443 [ws/tls] uplinkDirect=203.0.113.7/32")
        << c.name;
  }
}
