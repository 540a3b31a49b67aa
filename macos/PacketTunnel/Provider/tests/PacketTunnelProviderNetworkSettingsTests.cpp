/*
 * Checks what the provider gives the system for a link (routes, addresses, DNS servers, MTU) and
 * which engine configuration it produces for the same link. Host names resolve through a scripted
 * resolver, so the addresses expected for a name are fixed. The first successful resolution leaves
 * a pinned IPv4 address in the provider, which the tests read back and which changes how later
 * builds in the same test behave. Lookup counts and captured log lines are therefore compared in
 * the order in which the builds run.
 */
#include "ProviderTestSupport.h"
#include "platform/log.h"

namespace {

using namespace provider_test;
using nlohmann::json;
using platform::IPv4Route;

// The expected route lists start with these four in this order, since the vectors are compared
// element by element; the host routes of a case follow them.
const std::vector<IPv4Route> kFixedExclusions = {{"10.0.0.0", "255.0.0.0"},
                                                 {"192.168.0.0", "255.255.0.0"},
                                                 {"172.16.0.0", "255.240.0.0"},
                                                 {"17.0.0.0", "255.0.0.0"}};

class NetworkSettingsTest : public ProviderTest {
 protected:
  platform::testing::ScriptedResolver resolver_{
      {{"Example.Test", {"9.0.0.1", "10.0.0.2"}}, {"node.example", {"192.0.2.8"}}}};
};

TEST_F(NetworkSettingsTest, ExcludedRoutesAndPins) {
  struct Case {
    const char* link;
    std::vector<IPv4Route> hostRoutes;
    const char* pinnedHost;  // lower-cased; nullptr: nothing pinned
    const char* pinnedAddress;
  };
  // A literal address gives one host route and no pin. A resolved name gives one route per address
  // and pins the first of them. An unresolved name and text that is no link add nothing to the
  // fixed list.
  const Case cases[] = {
      {"vless://u@203.0.113.7:443", {{"203.0.113.7", "255.255.255.255"}}, nullptr, nullptr},
      {"vless://u@999.1.1.1", {{"999.1.1.1", "255.255.255.255"}}, nullptr, nullptr},
      {"vless://u@Example.Test",
       {{"10.0.0.2", "255.255.255.255"}, {"9.0.0.1", "255.255.255.255"}},
       "example.test",
       "10.0.0.2"},
      {"vless://u@unresolved.example", {}, nullptr, nullptr},
      {"not a link", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto expected = kFixedExclusions;
    expected.insert(expected.end(), c.hostRoutes.begin(), c.hostRoutes.end());
    EXPECT_EQ(Access::excludedRoutes(*provider_, c.link), expected) << c.link;
    if (c.pinnedHost) {
      EXPECT_EQ(provider_->pinnedNodeIPv4(c.pinnedHost), c.pinnedAddress);
    }
  }
  EXPECT_EQ(provider_->pinnedNodeIPv4("203.0.113.7"), std::nullopt);
  EXPECT_EQ(provider_->pinnedNodeIPv4("unresolved.example"), std::nullopt);
}

TEST_F(NetworkSettingsTest, WholeSettingsObject) {
  auto settings = Access::buildNetworkSettings(*provider_, "vless://u@203.0.113.7");
  EXPECT_EQ(settings.tunnelRemoteAddress, "198.18.0.1");
  ASSERT_TRUE(settings.ipv4Settings);
  const auto& ipv4 = *settings.ipv4Settings;
  EXPECT_EQ(ipv4.addresses, std::vector<std::string>{"172.19.0.1"});
  EXPECT_EQ(ipv4.subnetMasks, std::vector<std::string>{"255.255.255.252"});
  // One default route and 220 routes of one first octet each: 1 to 223 makes 223 octets, less 10,
  // 17 and 127.
  ASSERT_EQ(ipv4.includedRoutes.size(), 221u);
  EXPECT_TRUE(ipv4.includedRoutes[0].isDefault());
  std::vector<int> octets;
  for (size_t i = 1; i < ipv4.includedRoutes.size(); ++i) {
    const auto& route = ipv4.includedRoutes[i];
    EXPECT_EQ(route.subnetMask, "255.0.0.0");
    octets.push_back(std::stoi(route.destinationAddress));
    EXPECT_EQ(route.destinationAddress, std::to_string(octets.back()) + ".0.0.0");
  }
  EXPECT_TRUE(std::is_sorted(octets.begin(), octets.end()));
  for (int absent : {0, 10, 17, 127, 224, 255}) {
    EXPECT_EQ(std::count(octets.begin(), octets.end(), absent), 0) << absent;
  }
  // The four fixed exclusions plus the host route for 203.0.113.7.
  EXPECT_EQ(ipv4.excludedRoutes.size(), 5u);

  ASSERT_TRUE(settings.ipv6Settings);
  EXPECT_EQ(settings.ipv6Settings->addresses, std::vector<std::string>{"fdfe:dcba:9876::1"});
  EXPECT_EQ(settings.ipv6Settings->networkPrefixLengths, std::vector<int>{126});
  EXPECT_EQ(settings.ipv6Settings->includedRoutes,
            std::vector<platform::IPv6Route>{platform::IPv6Route::defaultRoute()});
  EXPECT_TRUE(settings.ipv6Settings->excludedRoutes.empty());
  ASSERT_TRUE(settings.dnsSettings);
  EXPECT_EQ(settings.dnsSettings->servers, (std::vector<std::string>{"1.1.1.1", "8.8.4.4"}));
  EXPECT_EQ(settings.dnsSettings->matchDomains, std::vector<std::string>{""});
  EXPECT_EQ(settings.mtu, 1420);
}

// Reads the first outbound, so the proxy must come first in the configuration. Returning by value
// copies the address before the parsed temporary is destroyed.
json proxyAddress(const std::string& config) {
  return json::parse(config)["outbounds"][0]["settings"]["vnext"][0]["address"];
}

TEST_F(NetworkSettingsTest, EngineConfigurationPinsTheServerAddressOnce) {
  platform::LogCapture log;
  // A literal host is used as it is, without a pinning line.
  auto literal = Access::buildXrayConfig(*provider_, "vless://u@203.0.113.7");
  ASSERT_TRUE(literal);
  EXPECT_EQ(proxyAddress(*literal), "203.0.113.7");
  EXPECT_TRUE(log.lines().empty());

  const int lookupsBefore = resolver_.lookups();
  auto named = Access::buildXrayConfig(*provider_, "vless://u@Example.Test?security=tls");
  ASSERT_TRUE(named);
  EXPECT_EQ(proxyAddress(*named), "10.0.0.2");
  EXPECT_EQ(provider_->pinnedNodeIPv4("example.test"), "10.0.0.2");
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "node address pinned to resolved IPv4"), 1);

  // Pinned: the builder still resolves for its own document, the provider does not again.
  const int firstBuildLookups = resolver_.lookups() - lookupsBefore;
  // The first build's count is measured, not written down, so the check still holds if the builder
  // changes its own number of lookups: after n lookups the second build must make n - 1.
  const int lookupsAfterFirst = resolver_.lookups();
  Access::buildXrayConfig(*provider_, "vless://u@Example.Test?security=tls");
  EXPECT_EQ(resolver_.lookups() - lookupsAfterFirst, firstBuildLookups - 1);

  auto unresolved = Access::buildXrayConfig(*provider_, "vless://u@unresolved.example");
  ASSERT_TRUE(unresolved);
  // A failed lookup does not stop the build; the name itself stays in the document as the address.
  EXPECT_EQ(proxyAddress(*unresolved), "unresolved.example");
  EXPECT_EQ(provider_->pinnedNodeIPv4("unresolved.example"), std::nullopt);
  EXPECT_EQ(Access::buildXrayConfig(*provider_, "vless://u@h?type=kcp"), std::nullopt);
}

TEST_F(NetworkSettingsTest, HostConfigurationServesOnlyItsOwnLink) {
  const std::string link = "vless://u@node.example:443";
  // The doubled braces shape the JSON: a list of pairs that begin with a string becomes an object,
  // and one more pair of braces around it makes an array holding that object. This document has
  // one inbound and no log section, which the checks below rely on.
  const json hostConfig = {
      {"inbounds", {{{"tag", "tun-in"}, {"protocol", "tun"}, {"settings", {{"name", "xray0"}}}}}},
      {"outbounds",
       {{{"tag", "proxy"},
         {"protocol", "vless"},
         {"settings",
          {{"vnext",
            {{{"address", "node.example"},
              {"port", 443},
              {"users",
               {{{"id", "0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d"}, {"encryption", "none"}}}}}}}}},
         {"streamSettings", {{"network", "tcp"}}}}}}};
  ASSERT_EQ(start(Options{{{"vlessConfig", link}, {"xrayConfig", hostConfig.dump()}}}),
            std::nullopt);
  EXPECT_EQ(Access::hostXrayConfigUri(*provider_), link);
  auto own = Access::buildXrayConfig(*provider_, link);
  ASSERT_TRUE(own);
  auto document = json::parse(*own);
  EXPECT_EQ(document["log"], json({{"loglevel", "warning"}, {"access", "none"}})) << "policed";
  EXPECT_EQ(proxyAddress(*own), "192.0.2.8") << "pinned";
  auto other = Access::buildXrayConfig(*provider_, "vless://u@203.0.113.9");
  ASSERT_TRUE(other);
  // The host document has a single inbound, so two show that it was not used for another link.
  EXPECT_EQ(json::parse(*other)["inbounds"].size(), 2u) << "built from the link";
}

}  // namespace
