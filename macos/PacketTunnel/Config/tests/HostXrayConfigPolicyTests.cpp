/*
 * Feeds JSON configurations to sanitize and checks either the rewritten text or the exact
 * rejection reason. Most cases start from one small accepted configuration, change it with a merge
 * patch and serialise it again, and reasonOf turns either outcome into one comparable string.
 * Tables of patches, grouped by section, drive two parameterised tests, while separate tests cover
 * the rewritten output and the limits on size, count, length and nesting. The last tests call
 * integer and containsForbiddenWord directly. The tests share only constants and helper functions,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HostXrayConfigPolicy.h"
#include "HostXrayConfigPolicyChecks.h"

namespace HostXrayConfigPolicy {
namespace {

using nlohmann::json;

// The smallest configuration that passes, as JSON text; cases patch it.
constexpr std::string_view kTun =
    R"({"tag":"tun-in","protocol":"tun","settings":{"name":"xray0"}})";
// Not valid JSON until expanded has replaced $TUN. The routing cases rely on the tag "direct", and
// the output tests reach the freedom outbound by its index 1, so keep the tags and the order of
// the outbounds when changing this text.
constexpr std::string_view kBase = R"({
  "inbounds": [$TUN],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "192.0.2.1", "port": 443, "users": [{"id": "u"}]}]},
     "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "a"}}},
    {"tag": "direct", "protocol": "freedom"}
  ]
})";

// Replaces each $TUN with the text of kTun. The search restarts from the beginning every time, so
// the loop ends only because kTun does not itself contain "$TUN".
std::string expanded(std::string_view text) {
  std::string result(text);
  for (size_t at; (at = result.find("$TUN")) != std::string::npos;) {
    result.replace(at, 4, kTun);
  }
  return result;
}

// The base configuration with an RFC 7386 merge patch applied (null removes a member; arrays are
// replaced whole). "$TUN" in the patch stands for the minimal TUN inbound.
json patched(std::string_view patch) {
  // Expansion has to come before parsing, since a bare $TUN is a syntax error in JSON.
  json config = json::parse(expanded(kBase));
  // A null removes a member only where objects are merged. Arrays are copied as they stand, so a
  // null inside one survives: {"inbounds": null} deletes the key, while "network": null within a
  // routing rule reaches the policy as a null value.
  config.merge_patch(json::parse(expanded(patch)));
  return config;
}

// Goes through text because sanitize takes text. Number kinds survive the trip: 2000.0 is written
// with its decimal point and is parsed as a floating-point value again.
Result sanitizeJson(const json& config) {
  return sanitize(config.dump());
}

// The "accepted: " prefix makes an unexpected acceptance differ from the expected reason and shows
// the output in the failure message. The result must be tested before text() is called, because
// text() throws on a refusal.
std::string reasonOf(const Result& result) {
  return result ? "accepted: " + result.text() : result.rejection().reason;
}

// The log, api and stats sections that sanitize puts in every accepted output, whatever the input
// held. Tests lay them over the expected value with update, which replaces each of these top-level
// keys whole.
json fixedSections() {
  return json::parse(R"({"log": {"loglevel": "warning", "access": "none"},
                         "api": {"tag": "api", "services": ["StatsService"]}, "stats": {}})");
}

// A value nested `depth` objects deep: {"k":{"k":...leaf...}}.
std::string nestedObjects(size_t depth, std::string_view leaf) {
  // With depth 2 and leaf 1 the result is {"k":{"k":1}}; with depth 0 it is the bare leaf. The
  // leaf is inserted as JSON text, so a string leaf would need its own quotes.
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += R"({"k":)";
  text += leaf;
  text.append(depth, '}');
  return text;
}

// The prefix belongs to description() only. The reason field stays bare, which is why the other
// tests compare reasons without it.
TEST(HostXrayConfigPolicy, RejectionTextFormPrefixesReason) {
  EXPECT_EQ(Rejection{"config too large"}.description(),
            "VANTORQ_CONFIG_REJECTED: config too large");
  const Result refused = sanitize("[]");
  ASSERT_FALSE(refused);
  // Asking a refused result for its text must throw rather than return an empty string that could
  // be taken for a configuration.
  EXPECT_THROW((void)refused.text(), std::bad_variant_access);
}

// The input carries its own log, api and stats with different contents, so the comparison fails if
// any of them is merged in rather than replaced.
TEST(HostXrayConfigPolicy, MinimalConfigGetsFixedSectionsAndRewrittenFreedomSettings) {
  const Result result = sanitizeJson(patched(R"({
      "log": {"loglevel": "debug", "access": "/var/log/a.log", "error": "/tmp/e"},
      "api": {"tag": "other", "services": ["HandlerService"]},
      "stats": {"x": 1}})"));
  ASSERT_TRUE(result) << reasonOf(result);
  json expected = patched("{}");
  // The base gives the freedom outbound no settings; the output must still hold an empty object
  // there.
  expected["outbounds"][1]["settings"] = json::object();
  expected.update(fixedSections());
  // Parsed values are compared, so spacing in the output does not matter to this check.
  EXPECT_EQ(json::parse(result.text()), expected);
}

// Several values here sit close to a rule. The MTU 1500.0 is an integral number although written
// as a float. "/file/keylog" holds forbidden words but is a value, not a key. The rule leading to
// "api" needs no outbound of that name, because it comes from the dokodemo-door inbound. An empty
// inboundTag list is accepted for "proxy", though the same list is refused for "api".
TEST(HostXrayConfigPolicy, FullConfigKeepsWhatIsAllowedAndDropsFreedomAndBlackholeExtras) {
  const json config = json::parse(R"({
    "inbounds": [
      {"tag": "tun-in", "protocol": "tun",
       "settings": {"name": "xray0", "mtu": 1500.0, "userLevel": 0, "dns": ["8.8.4.4", "1.1.1.1"],
                    "gateway": ["fdfe:dcba:9876::1/126", "172.19.0.1/30"]},
       "sniffing": {"enabled": true, "destOverride": ["http", "tls", "tls"], "routeOnly": false}},
      {"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 1080,
       "settings": {"udp": true, "auth": "noauth"}},
      {"tag": "http-in", "protocol": "http", "listen": "::1", "port": 8080, "settings": {}},
      {"tag": "stats-in", "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": 10085,
       "settings": {"address": "127.0.0.1"}}
    ],
    "outbounds": [
      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": []},
       "streamSettings": {"network": "ws", "wsSettings": {"path": "/file/keylog"}}},
      {"tag": "direct", "protocol": "freedom",
       "settings": {"domainStrategy": "UseIPv4", "redirect": "127.0.0.1:53"}},
      {"tag": "odd", "protocol": "freedom", "settings": {"domainStrategy": "ForceIP"}},
      {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "http"}}}
    ],
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "inboundTag": ["stats-in"], "outboundTag": "api"},
      {"outboundTag": "block", "domain": ["geosite:ads", "regexp:^x$", "full:a.b"], "port": 443,
       "ip": ["geoip:private"], "network": 1, "sourcePort": "1000-2000", "ruleTag": "r1"},
      {"inboundTag": [], "outboundTag": "proxy", "protocol": ["bittorrent"], "source": ["10.0.0.1"]}
    ]},
    "dns": {"servers": ["1.1.1.1", "999.8.8.8"], "queryStrategy": "UseIPv4"},
    "policy": {"levels": {"0": {"handshake": 4, "statsUserUplink": true}}, "system": {}}
  })");
  const Result result = sanitizeJson(config);
  ASSERT_TRUE(result) << reasonOf(result);

  // Starting from a copy of the input means that whatever is not overwritten below must come
  // through unchanged, down to the repeated "tls" in destOverride and the order of the lists.
  json expected = config;
  // Of the freedom settings only the strategy "UseIPv4" is kept and "redirect" is dropped.
  // "ForceIP" on the next outbound is dropped too, without causing a rejection, and leaves an
  // empty object.
  expected["outbounds"][1]["settings"] = {{"domainStrategy", "UseIPv4"}};
  expected["outbounds"][2]["settings"] = json::object();
  // A blackhole outbound loses its "response" and ends with empty settings.
  expected["outbounds"][3]["settings"] = json::object();
  expected.update(fixedSections());
  EXPECT_EQ(json::parse(result.text()), expected);

  // The output is what the engine runs; policing it again changes nothing.
  const Result again = sanitize(result.text());
  ASSERT_TRUE(again) << reasonOf(again);
  // This comparison is on the text itself, so it is stricter than the one above: the second pass
  // must also write the same spacing, key order and number spelling.
  EXPECT_EQ(again.text(), result.text());
}

// Without a queryStrategy the output has none either; no default is filled in.
TEST(HostXrayConfigPolicy, DnsIsRebuiltFromServersAndStrategyOnly) {
  const Result withStrategy =
      sanitizeJson(patched(R"({"dns": {"servers": ["1.1.1.1"], "queryStrategy": "UseIP"}})"));
  ASSERT_TRUE(withStrategy) << reasonOf(withStrategy);
  EXPECT_EQ(json::parse(withStrategy.text())["dns"],
            json::parse(R"({"servers": ["1.1.1.1"], "queryStrategy": "UseIP"})"));

  const Result without = sanitizeJson(patched(R"({"dns": {"servers": ["1.1.1.1"]}})"));
  ASSERT_TRUE(without) << reasonOf(without);
  EXPECT_EQ(json::parse(without.text())["dns"], json::parse(R"({"servers": ["1.1.1.1"]})"));
}

// Only log, api and stats are added when missing. These three sections appear in the output only
// if the input had them.
TEST(HostXrayConfigPolicy, AbsentRoutingDnsAndPolicyStayAbsent) {
  const Result result = sanitizeJson(patched("{}"));
  ASSERT_TRUE(result) << reasonOf(result);
  const json output = json::parse(result.text());
  EXPECT_FALSE(output.contains("routing"));
  EXPECT_FALSE(output.contains("dns"));
  EXPECT_FALSE(output.contains("policy"));
}

// Patches that must pass, each at an edge the rules draw.
class AcceptedPatch : public testing::TestWithParam<const char*> {};

// One test runs for each patch in the list below, and a failure prints the reason the policy gave.
TEST_P(AcceptedPatch, IsAccepted) {
  const Result result = sanitizeJson(patched(GetParam()));
  EXPECT_TRUE(result) << reasonOf(result);
}

// Most entries have a refused neighbour in the tables further down. MTU 576 and 9000 pass while
// 575 and 9001 fail; listener ports 1024 and 65535 pass while 1023 and 65536 fail; four DNS
// servers pass and five fail. A policy five keys deep passes and one with six does not.
// "extra.com" and "ex:t" resemble the refused "ext:" and "EXT-" matchers without being such
// matchers. When a limit changes, change both sides.
INSTANTIATE_TEST_SUITE_P(
    Edges, AcceptedPatch,
    testing::Values(
        R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "mtu": 576, "dns": ["8.8.4.4"]}}]})",
        R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0", "mtu": 9000}}]})",
        R"({"inbounds": [$TUN, {"tag": "h", "protocol": "http", "listen": "::1", "port": 1024}]})",
        R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1", "port": 65535}]})",
        // A TUN and a listener may share a tag with an outbound.
        R"({"inbounds": [{"tag": "direct", "protocol": "tun", "settings": {"name": "xray0"}}]})",
        R"({"outbounds": [{"tag": "only", "protocol": "freedom", "settings": 5}]})",
        R"({"policy": {}})", R"({"policy": {"a": {"b": {"c": {"d": {"e": 1}}}}}})",
        R"({"routing": {}})", R"({"routing": {"rules": []}})",
        R"({"routing": {"rules": [{"outboundTag": "direct", "domain": ["extra.com", "ex:t"]}]}})",
        R"({"routing": {"rules": [{"outboundTag": "direct", "port": "53,443,1000-2000"}]}})",
        R"({"routing": {"rules": [{"outboundTag": "direct", "port": 999999999}]}})",
        R"({"routing": {"rules": [{"outboundTag": "direct", "port": -999999999}]}})",
        R"({"routing": {"rules": [{"outboundTag": "direct", "port": 443.0}]}})",
        R"({"dns": {"servers": ["1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4"]}})",
        // Only keys are scanned: forbidden words in string values pass.
        R"({"outbounds": [{"tag": "p", "protocol": "vless", "settings": {"note": "file unix"}}]})"));

// The patch is JSON for patched and may contain $TUN. The reason is compared in full, so rewording
// a message in the policy means updating it here.
struct RejectedCase {
  const char* patch;
  const char* reason;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the same
// namespace as RejectedCase. Without it a failing case would be printed as the raw bytes of its
// two pointers.
void PrintTo(const RejectedCase& c, std::ostream* out) {
  *out << c.reason;
}

// All the rejection tables below instantiate this one fixture. The first argument of each, such as
// Frame or Dns, becomes part of the test name and shows which section failed.
class RejectedPatch : public testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedPatch, GivesReason) {
  // Equality with the full reason also pins the order of the checks: where a patch breaks two
  // rules, the expected text says which of them is judged first.
  EXPECT_EQ(reasonOf(sanitizeJson(patched(GetParam().patch))), GetParam().reason);
}

// In a policy the reported path grows by one key for each object entered. An array is refused as a
// whole, even when it holds only numbers, so [1] under "a" is reported at policy.a. With six keys
// below "policy" the sixth, f, is too deep; the accepted table stops at the fifth, e.
INSTANTIATE_TEST_SUITE_P(
    Frame, RejectedPatch,
    testing::Values(
        RejectedCase{R"({"observatory": {}})", "unsupported top-level key observatory"},
        // The top level is judged before any section.
        RejectedCase{R"({"inbounds": null, "reverse": {}})", "unsupported top-level key reverse"},
        RejectedCase{R"({"policy": {"levels": {"0": {"user": "x"}}}})",
                     "policy.levels.0.user: only numbers and booleans allowed"},
        RejectedCase{R"({"policy": []})", "policy: only numbers and booleans allowed"},
        RejectedCase{R"({"policy": {"a": [1]}})", "policy.a: only numbers and booleans allowed"},
        RejectedCase{R"({"policy": {"a": {"b": {"c": {"d": {"e": {"f": 1}}}}}}})",
                     "policy.a.b.c.d.e.f: nesting too deep"},
        // Depth is judged before the kind of value.
        RejectedCase{R"({"policy": {"a": {"b": {"c": {"d": {"e": {"f": "x"}}}}}}})",
                     "policy.a.b.c.d.e.f: nesting too deep"}));

// Each listener case breaks one rule and keeps the rest valid, so the two socks inbounds differ in
// tag and port. Where several things are wrong the order shows: without inbounds and outbounds the
// inbounds are reported, and an inbound lacking both tag and settings is reported for its tag.
// Ports are compared as integers, so 2000 and 2000.0 collide. The gateway list must hold both
// addresses once each, while a DNS list may hold a single resolver but no repeats. For userLevel,
// false does not count as 0.
INSTANTIATE_TEST_SUITE_P(
    Inbounds, RejectedPatch,
    testing::Values(
        RejectedCase{R"({"inbounds": null, "outbounds": null})",
                     "inbounds must be a non-empty list"},
        RejectedCase{R"({"inbounds": []})", "inbounds must be a non-empty list"},
        RejectedCase{R"({"inbounds": {}})", "inbounds must be a non-empty list"},
        RejectedCase{R"({"inbounds": [$TUN, 1]})", "inbounds must be a non-empty list"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": 1}]})", "inbound without protocol"},
        RejectedCase{R"({"inbounds": [{"tag": "t"}]})", "inbound without protocol"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "a", "protocol": "socks", "listen": "::1",
            "port": 2000}, {"tag": "b", "protocol": "socks", "listen": "::1", "port": 3000}]})",
                     "duplicate socks inbound"},
        RejectedCase{R"({"inbounds": [{"protocol": "tun"}]})", "inbound tag missing or duplicate"},
        RejectedCase{R"({"inbounds": [{"tag": "", "protocol": "tun"}]})",
                     "inbound tag missing or duplicate"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "tun-in", "protocol": "http",
            "listen": "::1", "port": 2000}]})",
                     "inbound tag missing or duplicate"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "v", "protocol": "vmess"}]})",
                     "unsupported inbound protocol vmess"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "listen": "127.0.0.1",
            "settings": {"name": "xray0"}}]})",
                     "tun inbound: unsupported field listen"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun"}]})", "tun settings missing"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": []}]})",
                     "tun settings missing"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "autoRoute": true}}]})",
                     "tun settings: unsupported field autoRoute"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {}}]})",
                     "tun name must be xray0"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "utun3"}}]})",
                     "tun name must be xray0"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "mtu": 575}}]})",
                     "invalid tun mtu"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "mtu": 9001}}]})",
                     "invalid tun mtu"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "mtu": "1500"}}]})",
                     "invalid tun mtu"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "gateway": ["172.19.0.1/30"]}}]})",
                     "tun gateway must be Vantorq's subnet"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0",
            "gateway": ["172.19.0.1/30", "172.19.0.1/30"]}}]})",
                     "tun gateway must be Vantorq's subnet"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0",
            "gateway": ["172.19.0.1/30", "fdfe:dcba:9876::1/126", "172.19.0.1/30"]}}]})",
                     "tun gateway must be Vantorq's subnet"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0",
            "gateway": ["172.19.0.1/30", "fdfe:dcba:9876::1/126", "10.0.0.1/30"]}}]})",
                     "tun gateway must be Vantorq's subnet"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "dns": []}}]})",
                     "tun dns must be Vantorq's resolvers"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "dns": ["1.1.1.1", "1.1.1.1"]}}]})",
                     "tun dns must be Vantorq's resolvers"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "dns": ["1.1.1.1", "9.9.9.9"]}}]})",
                     "tun dns must be Vantorq's resolvers"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "userLevel": 1}}]})",
                     "invalid tun userLevel"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun",
            "settings": {"name": "xray0", "userLevel": false}}]})",
                     "invalid tun userLevel"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 2000, "streamSettings": {}}]})",
                     "socks inbound: unsupported field streamSettings"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "0.0.0.0",
            "port": 2000}]})",
                     "socks inbound must listen on loopback"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "port": 2000}]})",
                     "socks inbound must listen on loopback"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 1023}]})",
                     "invalid or duplicate socks port"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 65536}]})",
                     "invalid or duplicate socks port"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1"}]})",
                     "invalid or duplicate socks port"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 2000}, {"tag": "h", "protocol": "http", "listen": "::1", "port": 2000.0}]})",
                     "invalid or duplicate http port"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 2000, "settings": []}]})",
                     "invalid socks settings"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 2000, "settings": {"accounts": []}}]})",
                     "socks settings: unsupported field accounts"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 2000, "settings": {"udp": 1}}]})",
                     "invalid socks udp"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 2000, "settings": {"auth": "password"}}]})",
                     "invalid socks auth"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "h", "protocol": "http", "listen": "::1",
            "port": 2000, "settings": {"timeout": 0}}]})",
                     "http settings: unsupported field timeout"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "d", "protocol": "dokodemo-door",
            "listen": "::1", "port": 2000, "settings": {"address": "::1", "port": 53}}]})",
                     "dokodemo-door settings: unsupported field port"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "d", "protocol": "dokodemo-door",
            "listen": "::1", "port": 2000, "settings": {"address": "1.2.3.4"}}]})",
                     "dokodemo-door must target loopback"},
        RejectedCase{R"({"inbounds": [$TUN, {"tag": "d", "protocol": "dokodemo-door",
            "listen": "::1", "port": 2000}]})",
                     "dokodemo-door must target loopback"},
        RejectedCase{R"({"inbounds": [{"tag": "s", "protocol": "socks", "listen": "::1",
            "port": 2000}, {"tag": "h", "protocol": "http", "listen": "::1", "port": 3000}]})",
                     "tun inbound required"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0"},
            "sniffing": []}]})",
                     "invalid sniffing"}));

// The patch replaces the outbounds and leaves the base's TUN inbound, so nothing else can cause
// the refusal. A freedom outbound may not have streamSettings even if empty. For a vless outbound,
// keys are searched at every level for forbidden words, in any letter case and anywhere within the
// key, as "xUNIXsocket" shows. The reported path starts with the outbound's own tag, "proxy" or
// "p" here. A missing protocol and an unknown one give the same reason.
INSTANTIATE_TEST_SUITE_P(
    Outbounds, RejectedPatch,
    testing::Values(
        RejectedCase{R"({"outbounds": null})", "outbounds must be a non-empty list"},
        RejectedCase{R"({"outbounds": []})", "outbounds must be a non-empty list"},
        RejectedCase{R"({"outbounds": ["direct"]})", "outbounds must be a non-empty list"},
        RejectedCase{R"({"outbounds": [{"tag": "d", "protocol": "freedom", "mux": {}}]})",
                     "outbound: unsupported field mux"},
        RejectedCase{R"({"outbounds": [{"protocol": "freedom"}]})",
                     "outbound tag missing or duplicate"},
        RejectedCase{R"({"outbounds": [{"tag": 1, "protocol": "freedom"}]})",
                     "outbound tag missing or duplicate"},
        RejectedCase{R"({"outbounds": [{"tag": "d", "protocol": "freedom"},
            {"tag": "d", "protocol": "blackhole"}]})",
                     "outbound tag missing or duplicate"},
        RejectedCase{R"({"outbounds": [{"tag": "d", "protocol": "trojan"}]})",
                     "unsupported outbound protocol"},
        RejectedCase{R"({"outbounds": [{"tag": "d"}]})", "unsupported outbound protocol"},
        RejectedCase{R"({"outbounds": [{"tag": "direct", "protocol": "freedom",
            "streamSettings": {}}]})",
                     "direct: streamSettings not allowed"},
        RejectedCase{R"({"outbounds": [{"tag": "proxy", "protocol": "vless",
            "streamSettings": {"sockopt": {"mark": 1}}}]})",
                     "proxy.streamSettings.sockopt not allowed"},
        RejectedCase{R"({"outbounds": [{"tag": "proxy", "protocol": "vless",
            "streamSettings": {"tlsSettings": {"certificates": [{"usage": "verify"}]}}}]})",
                     "proxy.streamSettings.tlsSettings.certificates not allowed"},
        // Array elements add nothing to the path.
        RejectedCase{R"({"outbounds": [{"tag": "proxy", "protocol": "vless",
            "settings": {"vnext": [[{"keyLogFile": "/tmp/k"}]]}}]})",
                     "proxy.settings.vnext.keyLogFile not allowed"},
        RejectedCase{R"({"outbounds": [{"tag": "p", "protocol": "vless",
            "settings": {"DialerProxy": "x"}}]})",
                     "p.settings.DialerProxy not allowed"},
        RejectedCase{R"({"outbounds": [{"tag": "p", "protocol": "vless",
            "settings": {"xUNIXsocket": "x"}}]})",
                     "p.settings.xUNIXsocket not allowed"}));

INSTANTIATE_TEST_SUITE_P(
    Dns, RejectedPatch,
    testing::Values(
        RejectedCase{R"({"dns": ["1.1.1.1"]})", "dns must be an object"},
        RejectedCase{R"({"dns": {"servers": ["1.1.1.1"], "hosts": {}}})",
                     "dns: unsupported field hosts"},
        RejectedCase{R"({"dns": {}})", "dns.servers must list 1-4 servers"},
        RejectedCase{R"({"dns": {"servers": []}})", "dns.servers must list 1-4 servers"},
        RejectedCase{R"({"dns": {"servers": "1.1.1.1"}})", "dns.servers must list 1-4 servers"},
        RejectedCase{R"({"dns": {"servers": ["1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4",
            "9.9.9.9"]}})",
                     "dns.servers must list 1-4 servers"},
        RejectedCase{R"({"dns": {"servers": ["127.0.0.1"]}})",
                     "dns server must be a plain IPv4 literal"},
        RejectedCase{R"({"dns": {"servers": ["::1"]}})", "dns server must be a plain IPv4 literal"},
        RejectedCase{R"({"dns": {"servers": ["1.1.1.1:53"]}})",
                     "dns server must be a plain IPv4 literal"},
        RejectedCase{R"({"dns": {"servers": ["dns.google"]}})",
                     "dns server must be a plain IPv4 literal"},
        RejectedCase{R"({"dns": {"servers": ["1.1.1.1111"]}})",
                     "dns server must be a plain IPv4 literal"},
        RejectedCase{R"({"dns": {"servers": [{"address": "1.1.1.1", "port": 53}]}})",
                     "dns server must be a plain IPv4 literal"},
        RejectedCase{R"({"dns": {"servers": ["1.1.1.1"], "queryStrategy": "useipv4"}})",
                     "invalid dns.queryStrategy"},
        RejectedCase{R"({"dns": {"servers": ["1.1.1.1"], "queryStrategy": 1}})",
                     "invalid dns.queryStrategy"}));

INSTANTIATE_TEST_SUITE_P(
    Routing, RejectedPatch,
    testing::Values(
        RejectedCase{R"({"routing": []})", "invalid routing"},
        RejectedCase{R"({"routing": {"balancers": []}})", "routing: unsupported field balancers"},
        RejectedCase{R"({"routing": {"domainStrategy": "AsIs!"}})", "invalid domainStrategy"},
        RejectedCase{R"({"routing": {"rules": {}}})", "invalid routing rules"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct"}, 1]}})",
                     "invalid routing rules"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct", "balancerTag": "b"}]}})",
                     "routing rule: unsupported field balancerTag"},
        RejectedCase{R"({"routing": {"rules": [{"type": "chinaip", "outboundTag": "direct"}]}})",
                     "invalid rule type"},
        RejectedCase{R"({"routing": {"rules": [{"type": 1, "outboundTag": "direct"}]}})",
                     "invalid rule type"},
        RejectedCase{R"({"routing": {"rules": [{"domain": ["a.com"]}]}})",
                     "rule without outboundTag"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": ["direct"]}]}})",
                     "rule without outboundTag"},
        RejectedCase{
            R"({"routing": {"rules": [{"outboundTag": "direct", "inboundTag": "tun-in"}]}})",
            "invalid inboundTag"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "api", "inboundTag": ["nope"]}]}})",
                     "rule references unknown inbound"},
        RejectedCase{
            R"({"routing": {"rules": [{"outboundTag": "api", "inboundTag": ["tun-in"]}]}})",
            "api outbound only from the stats inbound"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "api"}]}})",
                     "api outbound only from the stats inbound"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "api", "inboundTag": []}]}})",
                     "api outbound only from the stats inbound"},
        // "api" is the statistics endpoint even when an outbound carries that tag.
        RejectedCase{R"({"outbounds": [{"tag": "api", "protocol": "freedom"}],
            "routing": {"rules": [{"outboundTag": "api", "inboundTag": ["tun-in"]}]}})",
                     "api outbound only from the stats inbound"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "proxy2"}]}})",
                     "rule references unknown outbound proxy2"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct", "domain": "a.com"}]}})",
                     "invalid domain"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct", "protocol": [1]}]}})",
                     "invalid protocol"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct",
            "domain": ["ext:custom.dat:ads"]}]}})",
                     "domain matcher not allowed"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct",
            "domain": ["a.com", "EXT-x"]}]}})",
                     "domain matcher not allowed"},
        RejectedCase{
            R"({"routing": {"rules": [{"outboundTag": "direct", "ip": ["Ext:geo.dat:x"]}]}})",
            "ip matcher not allowed"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct",
            "source": ["10.0.0.1\u0000"]}]}})",
                     "source matcher not allowed"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct", "port": 443.5}]}})",
                     "invalid rule port"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct", "sourcePort": true}]}})",
                     "invalid rule sourcePort"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct", "network": null}]}})",
                     "invalid rule network"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct", "ruleTag": [1]}]}})",
                     "invalid rule ruleTag"},
        RejectedCase{R"({"routing": {"rules": [{"outboundTag": "direct", "port": 1000000000}]}})",
                     "invalid rule port"}));

// The switches must be real booleans, so 1 and "yes" are refused. The null for metadataOnly sits
// inside the inbounds array, where the merge patch keeps it, so the policy sees a present member
// of the wrong kind and not a missing one.
INSTANTIATE_TEST_SUITE_P(
    Sniffing, RejectedPatch,
    testing::Values(
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0"},
            "sniffing": {"domainsExcluded": []}}]})",
                     "sniffing: unsupported field domainsExcluded"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0"},
            "sniffing": {"destOverride": ["bittorrent"]}}]})",
                     "invalid sniffing destOverride"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0"},
            "sniffing": {"destOverride": "http"}}]})",
                     "invalid sniffing destOverride"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0"},
            "sniffing": {"enabled": 1}}]})",
                     "invalid sniffing enabled"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0"},
            "sniffing": {"routeOnly": "yes"}}]})",
                     "invalid sniffing routeOnly"},
        RejectedCase{R"({"inbounds": [{"tag": "t", "protocol": "tun", "settings": {"name": "xray0"},
            "sniffing": {"enabled": true, "metadataOnly": null}}]})",
                     "invalid sniffing metadataOnly"}));

// Texts that are no configuration object at all.
class NotAnObject : public testing::TestWithParam<std::string> {};

// These texts go straight to sanitize, because patched and sanitizeJson need a value that has
// already been parsed.
TEST_P(NotAnObject, IsRefused) {
  EXPECT_EQ(reasonOf(sanitize(GetParam())), "config is not a JSON object");
}

// "\"{}\"" is a JSON string containing an object's text and must not be unwrapped. The text with
// the NUL byte needs its explicit length of 12, or construction from the literal would stop at the
// NUL. The others fail on invalid UTF-8, a lone surrogate, a number beyond the range of a double,
// a second value after the first, and a trailing comma.
INSTANTIATE_TEST_SUITE_P(Texts, NotAnObject,
                         testing::Values("", "[]", "42", "\"{}\"", "null", "{", "{\"inbounds\": [}",
                                         std::string("{\"a\": \"x\0y\"}", 12),
                                         "{\"a\": \"\xff\xfe\"}", "{\"a\": \"\\ud800\"}",
                                         "{\"a\": 1e400}", "{} {}", "{\"a\": 1,}"));

TEST(HostXrayConfigPolicy, SizeLimitCountsUtf8Bytes) {
  const std::string base = patched("{}").dump();
  // Trailing spaces are legal after a JSON value, so padding changes the size and nothing else.
  // The requested size must not be below base.size(), because the unsigned subtraction would wrap
  // around.
  const auto padded = [&](size_t size) { return base + std::string(size - base.size(), ' '); };
  // The limit itself is still allowed; one byte more is refused.
  EXPECT_TRUE(sanitize(padded(kMaxConfigBytes)));
  EXPECT_EQ(reasonOf(sanitize(padded(kMaxConfigBytes + 1))), "config too large");

  // 700,000 three-byte characters: 2,100,000 bytes.
  std::string wide = R"({"policy": {"x": ")";
  // The euro sign takes three bytes in UTF-8, so a limit that counted characters would see only
  // about 700,000 and let the text through. The string would also break the policy section's rule
  // on values, so the expected reason shows that size is judged first.
  for (int i = 0; i < 700'000; ++i) wide += "\u20ac";
  wide += R"("}})";
  EXPECT_EQ(reasonOf(sanitize(wide)), "config too large");
}

// Deep nesting must be answered, never followed: the parser refuses beyond its bound, and the
// walks stop at theirs.
TEST(HostXrayConfigPolicy, DeepNestingAnywhereIsRefusedWithoutFollowingIt) {
  // The cases here are assembled as text. Parsing such nesting into a json value first would put
  // the test's own helpers through the depth that only sanitize is meant to face.
  const std::string base = expanded(kBase);
  const auto withMember = [&](std::string_view key, const std::string& value) {
    // Cuts the base at its last closing brace, appends the new member and closes the object again.
    // The value is inserted as given, so it may be malformed on purpose, as the unclosed case
    // below needs.
    return base.substr(0, base.rfind('}')) + ",\"" + std::string(key) + "\":" + value + "}";
  };
  // About 1.8 MB of nesting, just under the size limit.
  const size_t veryDeep = 900'000;
  // Comes to 900,000 opening and 900,000 closing brackets, 1,800,000 bytes in all.
  std::string arrays = std::string(veryDeep, '[') + std::string(veryDeep, ']');
  for (std::string_view key : {"routing", "dns", "log", "policy"}) {
    const std::string text = withMember(key, arrays);
    // Guards the test's premise: a text over the limit would be refused for its size and would
    // show nothing about nesting.
    ASSERT_LE(text.size(), kMaxConfigBytes);
    EXPECT_EQ(reasonOf(sanitize(text)), "config is not a JSON object") << key;
  }
  // This text is malformed as well as long, since a second brace stands where an object key is
  // required. It must get the same plain refusal.
  const std::string unclosed = withMember("routing", std::string(veryDeep, '{'));
  EXPECT_EQ(reasonOf(sanitize(unclosed)), "config is not a JSON object");

  // Within the parser's bound the policy itself must refuse or replace the deep part.
  const std::string deepObjects = nestedObjects(500, "1");
  // The log section is replaced by the fixed one, so what it held does not matter and 500 levels
  // are accepted.
  EXPECT_TRUE(sanitize(withMember("log", deepObjects)));
  // The policy walk reports the sixth key and goes no further, though the value continues for 494
  // more levels.
  EXPECT_EQ(reasonOf(sanitize(withMember("policy", deepObjects))),
            "policy.k.k.k.k.k.k: nesting too deep");
  // The rule is refused for its unknown key k before the value under that key is looked at, so no
  // depth message appears.
  const Result deepRouting = sanitize(withMember("routing", R"({"rules": [)" + deepObjects + "]}"));
  EXPECT_EQ(reasonOf(deepRouting), "routing rule: unsupported field k");
}

TEST(HostXrayConfigPolicy, ForbiddenKeyScanStopsBelowDepth31) {
  // The outbound is depth 0, "settings" depth 1; a value at depth 31 passes, 32 does not.
  const auto vlessWithSettings = [](size_t depth) {
    // The settings value is itself at depth 1, so depth - 1 nested objects put the leaf at the
    // requested depth: 31 needs 30 objects below the outbound's settings. The argument must be at
    // least 1, because the subtraction is unsigned.
    return R"({"outbounds": [{"tag": "p", "protocol": "vless", "settings": )" +
           nestedObjects(depth - 1, "1") + "}]}";
  };
  EXPECT_TRUE(sanitizeJson(patched(vlessWithSettings(31))));
  std::string path = "p.settings";
  // For depth 32 there are 31 nested objects and so 31 keys. The reported path therefore names the
  // leaf itself, the first value beyond the bound.
  for (int i = 0; i < 31; ++i) path += ".k";
  EXPECT_EQ(reasonOf(sanitizeJson(patched(vlessWithSettings(32)))), path + ": nesting too deep");
  // Arrays count as levels too.
  const std::string arrays = std::string(40, '[') + std::string(40, ']');
  // Forty arrays exceed the bound, yet the path stays "p.settings", since array levels are counted
  // but add no name.
  EXPECT_EQ(
      reasonOf(sanitizeJson(patched(
          R"({"outbounds": [{"tag": "p", "protocol": "vless", "settings": )" + arrays + "}]}"))),
      "p.settings: nesting too deep");
}

TEST(HostXrayConfigPolicy, CountLimitsAtTheirBoundaries) {
  // Eight inbounds are within the count, so the duplicate rule speaks; nine are too many.
  json inbounds = json::array({json::parse(kTun)});
  // Seven socks inbounds with distinct tags and ports, plus the TUN inbound, make eight. Only the
  // rule of one inbound per protocol is left to refuse them.
  for (int i = 0; i < 7; ++i) {
    inbounds.push_back({{"tag", "s" + std::to_string(i)},
                        {"protocol", "socks"},
                        {"listen", "::1"},
                        {"port", 2000 + i}});
  }
  json config = patched("{}");
  config["inbounds"] = inbounds;
  EXPECT_EQ(reasonOf(sanitizeJson(config)), "duplicate socks inbound");
  // The ninth entry copies an existing one, so it also repeats a tag, a port and a protocol. The
  // expected reason shows that the count is judged before the entries; too many and none at all
  // share one message.
  config["inbounds"].push_back(inbounds[1]);
  EXPECT_EQ(reasonOf(sanitizeJson(config)), "inbounds must be a non-empty list");

  config = patched("{}");
  config["outbounds"] = json::array();
  for (int i = 0; i < 8; ++i) {
    config["outbounds"].push_back({{"tag", "o" + std::to_string(i)}, {"protocol", "blackhole"}});
  }
  // Eight blackhole outbounds pass together, so outbounds have no limit of one per protocol as
  // inbounds do.
  EXPECT_TRUE(sanitizeJson(config));
  // The tag "o8" is new, which leaves the count as the only ground for refusing.
  config["outbounds"].push_back({{"tag", "o8"}, {"protocol", "blackhole"}});
  EXPECT_EQ(reasonOf(sanitizeJson(config)), "outbounds must be a non-empty list");

  // 5,000 rules pass; 5,001 are refused before any rule is read.
  config = patched("{}");
  // The base has no routing section; indexing the null value creates it as an object.
  config["routing"]["rules"] = json::array();
  for (int i = 0; i < 5'000; ++i) config["routing"]["rules"].push_back({{"outboundTag", "direct"}});
  EXPECT_TRUE(sanitizeJson(config));
  // The extra rule names an outbound that does not exist. If the rules were read before being
  // counted, the reason would be the unknown outbound and not the number of rules.
  config["routing"]["rules"].push_back({{"outboundTag", "nowhere"}});
  EXPECT_EQ(reasonOf(sanitizeJson(config)), "too many routing rules");
}

TEST(HostXrayConfigPolicy, MatcherEntryLengthCountsCharacters) {
  const auto ruleWithIp = [](const std::string& entry) {
    json config = patched("{}");
    // The outermost braces make the list of rules, the next ones its single rule, and {entry} a
    // list with one matcher. As a plain string, entry would be refused for its type before its
    // length was considered.
    config["routing"]["rules"] = {{{"outboundTag", "direct"}, {"ip", {entry}}}};
    return sanitizeJson(config);
  };
  // The limit is inclusive. A run of digits is not an address, but it passes, so this check looks
  // at the length and not at the form of an address.
  EXPECT_TRUE(ruleWithIp(std::string(4'096, '1')));
  EXPECT_EQ(reasonOf(ruleWithIp(std::string(4'097, '1'))), "ip matcher not allowed");
  // 4,096 characters of 3 bytes each (e + combining acute accent) pass; one more does not.
  std::string accented;
  for (int i = 0; i < 4'096; ++i) accented += "e\u0301";
  // These 4,096 characters take 12,288 bytes and 8,192 code points. Acceptance shows that an "e"
  // with its combining accent counts as one, so counting either bytes or code points would break
  // this case.
  EXPECT_TRUE(ruleWithIp(accented));
  EXPECT_EQ(reasonOf(ruleWithIp(accented + "e")), "ip matcher not allowed");
}

TEST(HostXrayConfigPolicyChecks, IntegerAcceptsOnlyModerateIntegralNumbers) {
  // The bounds are exclusive: 999999999 passes and 1000000000 does not, in either sign. "1e9" is
  // parsed as a floating-point number and must meet the same bound. The two 64-bit extremes and
  // 1e300 need a range check before any conversion, as 18446744073709551615 does not fit a signed
  // 64-bit integer and converting 1e300 to one is undefined behaviour.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"1024", 1024},
      {"1024.0", 1024},
      {"-0.0", 0},
      {"1024.5", std::nullopt},
      {"-1024.5", std::nullopt},
      {"true", std::nullopt},
      {"\"1024\"", std::nullopt},
      {"null", std::nullopt},
      {"999999999", 999'999'999},
      {"-999999999", -999'999'999},
      {"1000000000", std::nullopt},
      {"-1000000000", std::nullopt},
      {"999999999.0", 999'999'999},
      {"1e9", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"1e300", std::nullopt},
      {"0.5", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    const json value = json::parse(text);
    EXPECT_EQ(integer(&value), expected) << text;
  }
  // Values built in code rather than parsed may hold any of the three number kinds.
  const json signedLimit = std::int64_t{1'000'000'000};
  // The parser stores non-negative integers as unsigned, so a positive number of the signed kind
  // can only come from code like this.
  const json signedBelow = std::int64_t{999'999'999};
  const json unsignedBelow = std::uint64_t{999'999'999};
  EXPECT_EQ(integer(&signedLimit), std::nullopt);
  EXPECT_EQ(integer(&signedBelow), 999'999'999);
  EXPECT_EQ(integer(&unsignedBelow), 999'999'999);
  // A null pointer is allowed as input and gives no value, just as a value of the wrong kind does.
  EXPECT_EQ(integer(nullptr), std::nullopt);
}

TEST(HostXrayConfigPolicyChecks, ForbiddenWordsMatchUnderCaseFolding) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"keyLogFile", true},
      {"Certificates", true},
      {"SOCKOPT", true},
      {"dialerProxy", true},
      {"abstractNamespace", true},
      {"unixSocket", true},
      {"profile", true},
      {"\u212Aeylog", true},    // Kelvin sign folds to k
      {"\u017Fockopt", true},   // long s folds to s
      {"\uFB01le", true},       // "fi" ligature
      {"ab\uFB06ract", true},   // "st" ligature
      {"\uFB03le", false},      // "ffi" ligature: "file" would start inside it
      {"sockop\u1E97", false},  // t with diaeresis folds to t + U+0308: "sockopt" would end inside
      {"F\u0130LE", false},     // dotted capital I folds to i + combining dot
      {"f\u0131le", false},     // dotless i is no i
      {"fi le", false},
      {"vnext", false},
      {"", false}};
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(containsForbiddenWord(key), expected) << key;
  }
}

}  // namespace
}  // namespace HostXrayConfigPolicy
