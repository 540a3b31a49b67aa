/*
 * Checks routing rules without starting an engine: JSON text goes through compileRule, and the
 * compiled rule is asked whether it matches a hand-built query. One table pairs rules with queries
 * and expected verdicts, a second lists rules that must be refused along with part of the error
 * text. The last test puts compiled rules into a Router and checks that their order decides and
 * that the default tag is kept apart from a match. The tests share no state, and each rule needs
 * an outbound tag before it compiles.
 */
#include "core/routing.h"

#include <gtest/gtest.h>

namespace engine::core {
namespace {

using nlohmann::json;

// Builds the destination from a name, an address or both. An empty ip leaves the address list
// empty, which is how a name that has not been resolved looks to a rule. The defaults describe a
// TCP client on loopback, and the inbound and source cases of the table are written against them.
// Malformed address text makes make_address throw.
RouteQuery query(std::string domain, std::string ip, uint16_t port, bool udp = false,
                 std::string inbound = "socks-in", std::string source = "127.0.0.1",
                 uint16_t sourcePort = 40000) {
  RouteQuery out;
  out.domain = std::move(domain);
  if (!ip.empty()) out.ips.push_back(asio::ip::make_address(ip));
  out.port = port;
  out.udp = udp;
  out.inboundTag = std::move(inbound);
  out.source = asio::ip::make_address(source);
  out.sourcePort = sourcePort;
  return out;
}

// One row: the rule is JSON without its outbound tag, which the loop adds, so that the row shows
// only the condition under test.
struct MatchCase {
  const char* name;
  const char* rule;
  RouteQuery query;
  bool matches;
};

TEST(RuleMatch, Table) {
  const MatchCase cases[] = {
      {"plain domain is a substring", R"({"domain":["ample.co"]})",
       query("www.example.com", "", 443), true},
      {"domain: matches itself", R"({"domain":["domain:example.com"]})",
       query("example.com", "", 443), true},
      {"domain: matches a subdomain", R"({"domain":["domain:example.com"]})",
       query("a.b.example.com", "", 443), true},
      {"domain: needs a label boundary", R"({"domain":["domain:example.com"]})",
       query("badexample.com", "", 443), false},
      {"full: is exact", R"({"domain":["full:example.com"]})", query("www.example.com", "", 443),
       false},
      {"full: matches exact", R"({"domain":["full:Example.COM"]})", query("example.com", "", 443),
       true},
      {"keyword: is a substring", R"({"domain":["keyword:ampl"]})", query("example.com", "", 443),
       true},
      {"regexp: searches", R"({"domain":["regexp:^ex.*\\.com$"]})", query("example.com", "", 443),
       true},
      {"regexp: no match", R"({"domain":["regexp:^www\\."]})", query("example.com", "", 443),
       false},
      {"domain rule ignores IP destinations", R"({"domain":["example.com"]})",
       query("", "93.184.216.34", 443), false},
      {"IPv4 CIDR", R"({"ip":["10.0.0.0/8"]})", query("", "10.200.1.1", 80), true},
      {"IPv4 CIDR outside", R"({"ip":["10.0.0.0/8"]})", query("", "11.0.0.1", 80), false},
      {"odd prefix length", R"({"ip":["172.16.0.0/12"]})", query("", "172.31.255.255", 80), true},
      {"odd prefix length outside", R"({"ip":["172.16.0.0/12"]})", query("", "172.32.0.0", 80),
       false},
      {"single IPv4", R"({"ip":["192.0.2.7"]})", query("", "192.0.2.7", 80), true},
      {"IPv6 CIDR", R"({"ip":["fd00::/8"]})", query("", "fd12::1", 80), true},
      {"IPv4 prefix never matches IPv6", R"({"ip":["0.0.0.0/0"]})", query("", "::1", 80), false},
      {"IPv4-mapped IPv6 matches IPv4 prefix", R"({"ip":["127.0.0.0/8"]})",
       query("", "::ffff:127.0.0.1", 80), true},
      {"ip rule ignores unresolved domains", R"({"ip":["0.0.0.0/0"]})",
       query("example.com", "", 80), false},
      {"port list and range", R"({"port":"1000-2000,443"})", query("", "192.0.2.1", 1500), true},
      {"port list single", R"({"port":"1000-2000,443"})", query("", "192.0.2.1", 443), true},
      {"port list miss", R"({"port":"1000-2000,443"})", query("", "192.0.2.1", 2001), false},
      {"port as number", R"({"port":53})", query("", "192.0.2.1", 53), true},
      {"network tcp,udp takes tcp", R"({"network":"tcp,udp"})", query("", "192.0.2.1", 1), true},
      {"network udp refuses tcp", R"({"network":"udp"})", query("", "192.0.2.1", 1), false},
      {"network udp takes udp", R"({"network":"udp"})", query("", "192.0.2.1", 1, true), true},
      {"inbound tag", R"({"inboundTag":["socks-in"]})", query("", "192.0.2.1", 1), true},
      {"other inbound tag", R"({"inboundTag":["tun-in"]})", query("", "192.0.2.1", 1), false},
      {"source CIDR", R"({"source":["127.0.0.0/8"]})", query("", "192.0.2.1", 1), true},
      {"source port", R"({"sourcePort":"40000-40010"})", query("", "192.0.2.1", 1), true},
      {"source port miss", R"({"sourcePort":"1-100"})", query("", "192.0.2.1", 1), false},
      {"all conditions must hold", R"({"domain":["example.com"],"port":"80"})",
       query("example.com", "", 443), false},
      {"all conditions hold", R"({"domain":["example.com"],"port":"443","network":"tcp"})",
       query("example.com", "", 443), true},
  };
  for (const auto& testCase : cases) {
    json rule = json::parse(testCase.rule);
    // compileRule refuses a rule without an outbound tag, so without this line no row would get as
    // far as matching.
    rule["outboundTag"] = "out";
    const auto compiled = compileRule(rule, "rule");
    // Stops the table at a rule that does not compile, because the next line dereferences the
    // result.
    ASSERT_TRUE(compiled) << testCase.name << ": " << compiled.error();
    EXPECT_EQ(compiled->matches(testCase.query), testCase.matches) << testCase.name;
  }
}

TEST(RuleCompile, RefusesWhatCannotRun) {
  // Each rule is broken in one way, and the second string is what the message must contain. A /33
  // is longer than an IPv4 address, 70000 is above the highest port 65535, and 20-10 runs
  // backwards. A tag without a condition is refused too, so a rule can't catch all traffic by
  // accident.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"domain":["geosite:cn"],"outboundTag":"x"})", "geosite:cn"},
      {R"({"ip":["geoip:private"],"outboundTag":"x"})", "geoip:private"},
      {R"({"domain":["ext:custom.dat:ads"],"outboundTag":"x"})", "ext:custom.dat:ads"},
      {R"({"ip":["10.0.0.0/33"],"outboundTag":"x"})", "invalid ip entry"},
      {R"({"ip":["not-an-ip"],"outboundTag":"x"})", "invalid ip entry"},
      {R"({"port":"70000","outboundTag":"x"})", "invalid port"},
      {R"({"port":"20-10","outboundTag":"x"})", "invalid port"},
      {R"({"port":true,"outboundTag":"x"})", "invalid port"},
      {R"({"network":"sctp","outboundTag":"x"})", "invalid network"},
      {R"({"domain":["regexp:("],"outboundTag":"x"})", "invalid regular expression"},
      {R"({"protocol":["http"],"outboundTag":"x"})", "protocol matcher is not supported"},
      {R"({"type":"chinasites","port":"1","outboundTag":"x"})", "type must be"},
      {R"({"port":"1"})", "outboundTag missing"},
      {R"({"outboundTag":"x"})", "no condition"},
      {R"({"balancerTag":"b","port":"1"})", "balancers"},
      {R"({"attrs":"x","port":"1","outboundTag":"x"})", "unknown field \"attrs\""},
  };
  for (const auto& [text, expected] : cases) {
    // The second argument says where the rule stands. It must come back in the message, so that a
    // user with many rules can find the wrong one.
    const auto compiled = compileRule(json::parse(text), "routing rule 7");
    EXPECT_FALSE(compiled) << text;
    EXPECT_NE(compiled.error().find("routing rule 7"), std::string::npos) << compiled.error();
    EXPECT_NE(compiled.error().find(expected), std::string::npos)
        << text << " -> " << compiled.error();
  }
}

TEST(Router, FirstMatchingRuleWinsElseDefault) {
  std::vector<Rule> rules;
  // The order matters: a name under blocked.test also contains "test" and so fits both rules.
  for (const char* text : {R"({"domain":["domain:blocked.test"],"outboundTag":"block"})",
                           R"({"domain":["keyword:test"],"outboundTag":"direct"})"}) {
    rules.push_back(*compileRule(json::parse(text), "rule"));
  }
  const Router router(std::move(rules), DomainStrategy::asIs, "proxy");
  // Both rules match here, and "block" wins only because it comes first. With the rules swapped
  // the answer would be "direct".
  EXPECT_EQ(router.match(query("a.blocked.test", "", 80)), "block");
  EXPECT_EQ(router.match(query("other.test", "", 80)), "direct");
  // No match is reported as nullopt, not as the default tag, so a caller can tell a rule's choice
  // from the fallback and has to ask for defaultTag() itself.
  EXPECT_EQ(router.match(query("example.com", "", 80)), std::nullopt);
  EXPECT_EQ(router.defaultTag(), "proxy");
  // Both rules look at names only, so there is no IP condition that would give a reason to resolve
  // a name.
  EXPECT_FALSE(router.hasIpRules());
}

}  // namespace
}  // namespace engine::core
