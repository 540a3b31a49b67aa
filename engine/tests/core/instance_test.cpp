// Starting and closing instances: refusals leave nothing behind, the documents the tunnel writes
// run, and the TUN descriptor contract holds across many restarts.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <numeric>
#include <tuple>

#include "base/outbound.h"
#include "core/inbounds.h"
#include "engine/engine.h"
#include "engine_environment.h"
#include "event_loop.h"
#include "test_support.h"
#include "tun/packet.h"

namespace engine {
namespace {

using nlohmann::json;
using platform::testing::descriptorCount;
using platform::testing::ScopedEnvironment;
using platform::testing::threadCount;

// Builds the smallest document the tests start from: one SOCKS listener on loopback, with "direct"
// before "block" in the outbound list. Callers depend on these tags, on there being 1 inbound and
// 2 outbounds, and on the SOCKS entry sitting at index 0.
json listenerDocument(uint16_t socksPort) {
  json document = json::parse(R"({
    "log": {"loglevel": "none"},
    "policy": {"levels": {"0": {"handshake": 1, "connIdle": 5, "uplinkOnly": 1,
                                "downlinkOnly": 1, "bufferSize": 8}}},
    "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 0,
                  "settings": {"auth": "noauth", "udp": true}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {}},
                  {"tag": "block", "protocol": "blackhole", "settings": {}}]
  })");
  // The port goes in after parsing because the raw literal cannot carry a run-time value; the 0 in
  // the text is a placeholder that is overwritten here.
  document["inbounds"][0]["port"] = socksPort;
  return document;
}

// A VLESS outbound that the refusal cases change by merge patch. Its user id is not a valid UUID,
// so a case that expects a stream-settings or flow message also shows that this check is reported
// ahead of the id. A test that needs a successful start has to replace the id first.
const char* kVless = R"({"tag": "proxy", "protocol": "vless",
  "settings": {"vnext": [{"address": "192.0.2.1", "port": 443,
    "users": [{"id": "not-checked-before-the-layers", "encryption": "none"}]}]},
  "streamSettings": {"network": "tcp", "security": "tls",
    "tlsSettings": {"serverName": "s.example", "alpn": ["h2"]}}})";

TEST(StartInstance, RefusalsNameWhatAndWhereAndLeaveNothingBehind) {
  // A listener that holds a port, for the "in use" case.
  testing::Socket holder = testing::listeningSocket();
  // Read back from the open socket. The holder lives to the end of the test, so this port stays
  // taken while the cases run.
  const uint16_t busyPort = testing::localPort(holder.fd());
  // Many cases share this one port, so a refused start that kept its listener would disturb the
  // cases after it as well as the final check that the port can be bound again.
  const uint16_t freePort = testing::freeLoopbackPort();

  // The document is an owned string because most entries are built by the lambdas below and
  // returned as temporaries. The expected text is a fragment to be found in the error, not the
  // whole message.
  struct Case {
    const char* name;
    std::string document;
    const char* expected;
  };
  // Puts the outbound under test at the front, so the list becomes the new one, "direct", "block".
  // The default outbounds stay valid, which leaves the inserted one as the reason for a refusal.
  auto withOutbound = [&](const char* outbound) {
    json document = listenerDocument(freePort);
    document["outbounds"].insert(document["outbounds"].begin(), json::parse(outbound));
    return document.dump();
  };
  // A JSON merge patch merges objects key by key but replaces arrays whole. A patch of just
  // {"security": "reality"} inside streamSettings therefore keeps network "tcp" and the
  // tlsSettings, while a patch that touches "vnext" must restate address, port and users.
  auto vlessWith = [&](const char* patch) {
    json outbound = json::parse(kVless);
    outbound.merge_patch(json::parse(patch));
    return withOutbound(outbound.dump().c_str());
  };
  // The document gets exactly one rule, which is why the expected messages say "routing rule 1":
  // rules are numbered from one in errors. A rule here can refer to the tags "socks-in", "direct"
  // and "block".
  auto withRule = [&](const char* rule) {
    json document = listenerDocument(freePort);
    document["routing"] = {{"rules", json::array({json::parse(rule)})}};
    return document.dump();
  };
  // Patches the whole document under the same merge rules, so a patch with "inbounds" drops the
  // default SOCKS listener completely and its own tag is the one named in the error. A patch with
  // another key, such as "dns", is added beside the defaults.
  auto patched = [&](const char* patch) {
    json document = listenerDocument(freePort);
    document.merge_patch(json::parse(patch));
    return document.dump();
  };
  // The first inbound can be opened and the second asks for the port the holder has. A start that
  // has already bound the first listener must give it back when the second is refused.
  json twoListeners = listenerDocument(freePort);
  twoListeners["inbounds"].push_back(
      {{"tag", "http-in"}, {"protocol", "http"}, {"listen", "127.0.0.1"}, {"port", busyPort}});

  // Most entries differ from a working document in one respect, and the expected fragment pins
  // both the place and the offending value. Limits are tested just past the edge where one exists:
  // the short id "abc" has 3 digits and fails as odd, while "0123456789abcdef01" is even but has
  // 18 digits against a limit of 16. The flow cases with user id "x" fix an order too: a wrong
  // carrier is reported before the bad id, and the id is reported once flow, network and security
  // agree.
  const Case cases[] = {
      {"not JSON", "{\"inbounds\": [", "configuration is not JSON"},
      {"not an object", "[1, 2]", "configuration is not a JSON object"},
      {"unknown top-level key", patched(R"({"observatory": {}})"), "\"observatory\""},
      {"unknown inbound protocol",
       patched(R"({"inbounds": [{"tag": "x", "protocol": "shadowsocks", "port": 1080}]})"),
       "inbound \"x\": unknown inbound protocol \"shadowsocks\""},
      {"unknown outbound protocol", withOutbound(R"({"tag": "t", "protocol": "trojan"})"),
       "outbound \"t\": unknown outbound protocol \"trojan\""},
      {"bad port", patched(R"({"inbounds": [{"tag": "s", "protocol": "socks", "port": 70000}]})"),
       "inbound \"s\": bad port 70000"},
      {"boolean port",
       patched(R"({"inbounds": [{"tag": "s", "protocol": "socks", "port": true}]})"),
       "inbound \"s\": bad port true"},
      {"fractional port",
       patched(R"({"inbounds": [{"tag": "s", "protocol": "socks", "port": 1080.5}]})"),
       "bad port 1080.5"},
      {"listen address in use", twoListeners.dump(),
       "inbound \"http-in\": cannot listen on 127.0.0.1:"},
      {"reality without settings", vlessWith(R"({"streamSettings": {"security": "reality"}})"),
       "outbound \"proxy\".streamSettings: security \"reality\" needs realitySettings"},
      {"reality key not base64url", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"serverName": "s.test", "publicKey": "a+b/"}}})"),
       "streamSettings.realitySettings.publicKey is not base64url"},
      {"reality key of 31 bytes", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}})"),
       "publicKey must be a 32-byte X25519 key, got 31 bytes"},
      {"reality key missing", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"serverName": "s.test", "shortId": "ab"}}})"),
       "realitySettings.publicKey is missing"},
      {"reality short id not hex", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "shortId": "0g"}}})"),
       "realitySettings.shortId must be hexadecimal"},
      {"reality short id odd", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "shortId": "abc"}}})"),
       "realitySettings.shortId must have an even number of hex digits"},
      {"reality short id too long", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "shortId": "0123456789abcdef01"}}})"),
       "realitySettings.shortId has 18 hex digits, at most 16 are allowed"},
      {"reality short id a number", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "shortId": 12}}})"),
       "realitySettings.shortId"},
      {"reality spider path with a space", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "spiderX": "/a b"}}})"),
       "realitySettings.spiderX must be a URL path"},
      {"reality unknown setting", vlessWith(R"({"streamSettings": {"security": "reality",
          "realitySettings": {"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
          "mldsa65Verify": "x"}}})"),
       "\"mldsa65Verify\""},
      {"reality on ws", vlessWith(R"({"streamSettings": {"network": "ws",
          "security": "reality", "realitySettings": {
          "publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}})"),
       "security \"reality\" runs on network \"tcp\", \"grpc\" or \"xhttp\", not \"ws\""},
      {"reality settings under tls", vlessWith(R"({"streamSettings": {"security": "tls",
          "realitySettings": {"publicKey": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}})"),
       "realitySettings is given but the security is \"tls\""},
      {"xhttp separate download", vlessWith(R"({"streamSettings": {"network": "xhttp",
          "xhttpSettings": {"path": "/x", "extra": {"downloadSettings": {}}}}})"),
       "xhttpSettings.extra.downloadSettings: a separate download connection is not supported"},
      {"splithttp unknown mode", vlessWith(R"({"streamSettings": {"network": "splithttp",
          "splithttpSettings": {"mode": "fast"}}})"),
       "splithttpSettings.mode \"fast\" is not supported"},
      {"xhttp unknown extra", vlessWith(R"({"streamSettings": {"network": "xhttp",
          "xhttpSettings": {"extra": {"uplinkHTTPMethod": "PUT"}}}})"),
       "xhttpSettings.extra: unknown or unsupported field \"uplinkHTTPMethod\""},
      {"xhttp reversed range", vlessWith(R"({"streamSettings": {"network": "xhttp",
          "xhttpSettings": {"extra": {"xPaddingBytes": "900-100"}}}})"),
       "extra.xPaddingBytes must be a number, a range"},
      {"xhttp relative path",
       vlessWith(R"({"streamSettings": {"network": "xhttp", "xhttpSettings": {"path": "x"}}})"),
       "xhttpSettings.path \"x\" must start with \"/\""},
      {"xhttp header injection", vlessWith(R"({"streamSettings": {"network": "xhttp",
          "xhttpSettings": {"extra": {"headers": {"X-A": "a\r\nb: c"}}}}})"),
       "extra.headers.X-A must not hold control characters"},
      {"xhttp xmux limit", vlessWith(R"({"streamSettings": {"network": "xhttp",
          "xhttpSettings": {"extra": {"xmux": {"maxConnections": 4}}}}})"),
       "extra.xmux.maxConnections is not supported"},
      {"xhttp settings on ws",
       vlessWith(R"({"streamSettings": {"network": "ws", "xhttpSettings": {}}})"),
       "xhttpSettings is given but the network is \"ws\""},
      {"grpc unknown setting", vlessWith(R"({"streamSettings": {"network": "grpc",
          "grpcSettings": {"serviceName": "s", "mode": "gun"}}})"),
       "outbound \"proxy\".streamSettings.grpcSettings: unknown or unsupported field \"mode\""},
      {"grpc custom path", vlessWith(R"({"streamSettings": {"network": "grpc",
          "grpcSettings": {"serviceName": "/a/b|c"}}})"),
       "grpcSettings.serviceName \"/a/b|c\": a custom path"},
      {"grpc settings on tcp",
       vlessWith(R"({"streamSettings": {"network": "tcp", "grpcSettings": {}}})"),
       "grpcSettings is given but the network is \"tcp\""},
      {"grpc negative idle",
       vlessWith(
           R"({"streamSettings": {"network": "grpc", "grpcSettings": {"idle_timeout": -1}}})"),
       "grpcSettings.idle_timeout must be an integer from 0 to 86400, got -1"},
      {"grpc multiMode string",
       vlessWith(
           R"({"streamSettings": {"network": "grpc", "grpcSettings": {"multiMode": "yes"}}})"),
       "grpcSettings.multiMode must be a boolean"},
      {"grpc header injection", vlessWith(R"({"streamSettings": {"network": "grpc",
          "grpcSettings": {"user_agent": "a\r\nx: y"}}})"),
       "grpcSettings.user_agent must not hold control characters"},
      {"unknown network", vlessWith(R"({"streamSettings": {"network": "kcp"}})"),
       "unknown network \"kcp\""},
      {"unknown flow", vlessWith(R"({"settings": {"vnext": [{"address": "192.0.2.1", "port": 443,
          "users": [{"id": "x", "flow": "xtls-rprx-direct"}]}]}})"),
       "users[0]: flow \"xtls-rprx-direct\" is not supported (only \"xtls-rprx-vision\""},
      {"vision over ws", vlessWith(R"({"settings": {"vnext": [{"address": "192.0.2.1",
          "port": 443, "users": [{"id": "x", "flow": "xtls-rprx-vision"}]}]},
          "streamSettings": {"network": "ws"}})"),
       "flow \"xtls-rprx-vision\" needs network \"tcp\", not \"ws\""},
      {"vision over grpc", vlessWith(R"({"settings": {"vnext": [{"address": "192.0.2.1",
          "port": 443, "users": [{"id": "x", "flow": "xtls-rprx-vision-udp443"}]}]},
          "streamSettings": {"network": "grpc"}})"),
       "flow \"xtls-rprx-vision-udp443\" needs network \"tcp\", not \"grpc\""},
      {"vision over xhttp", vlessWith(R"({"settings": {"vnext": [{"address": "192.0.2.1",
          "port": 443, "users": [{"id": "x", "flow": "xtls-rprx-vision"}]}]},
          "streamSettings": {"network": "xhttp"}})"),
       "needs network \"tcp\", not \"xhttp\""},
      {"vision without tls", vlessWith(R"({"settings": {"vnext": [{"address": "192.0.2.1",
          "port": 443, "users": [{"id": "x", "flow": "xtls-rprx-vision"}]}]},
          "streamSettings": {"security": "none"}})"),
       "flow \"xtls-rprx-vision\" needs security \"tls\", not \"none\""},
      {"vision and a bad id", vlessWith(R"({"settings": {"vnext": [{"address": "192.0.2.1",
          "port": 443, "users": [{"id": "x", "flow": "xtls-rprx-vision"}]}]}})"),
       "users[0]: id \"x\" is not a valid user id"},
      {"vless bad port", vlessWith(R"({"settings": {"vnext": [{"address": "a", "port": 0,
          "users": [{"id": "x"}]}]}})"),
       "outbound \"proxy\".settings.vnext[0]: bad port 0"},
      {"geoip", withRule(R"({"ip": ["geoip:private"], "outboundTag": "direct"})"),
       "routing rule 1: ip matcher \"geoip:private\" needs rule data files"},
      {"geosite", withRule(R"({"domain": ["geosite:cn"], "outboundTag": "direct"})"),
       "routing rule 1: domain matcher \"geosite:cn\" needs rule data files"},
      {"unknown outbound tag", withRule(R"({"port": "443", "outboundTag": "nowhere"})"),
       "routing rule 1: unknown outbound tag \"nowhere\""},
      {"unknown inbound tag", withRule(R"({"inboundTag": ["ghost"], "outboundTag": "direct"})"),
       "routing rule 1: unknown inbound tag \"ghost\""},
      {"routing strategy", patched(R"({"routing": {"domainStrategy": "IPOnly"}})"),
       "routing.domainStrategy \"IPOnly\""},
      {"dns strategy", patched(R"({"dns": {"queryStrategy": "UseIPv5"}})"),
       "dns.queryStrategy \"UseIPv5\""},
      {"dns host to a name", patched(R"({"dns": {"hosts": {"a.test": "b.test"}}})"),
       "dns.hosts.a.test: \"b.test\" is not an IP address"},
      {"socks password", patched(R"({"inbounds": [{"tag": "s", "protocol": "socks", "port": 1080,
          "settings": {"auth": "password"}}]})"),
       "inbound \"s\".settings.auth \"password\" is not supported"},
      {"tun without descriptor",
       patched(
           R"({"inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {"name": "xray0"}}]})"),
       "inbound \"tun-in\": environment variable xray.tun.fd is not set"},
      {"policy string", patched(R"({"policy": {"levels": {"0": {"handshake": "4"}}}})"),
       "policy.levels.0.handshake must be an integer"},
      {"no outbounds", patched(R"({"outbounds": []})"), "outbounds must be a non-empty list"},
  };
  ::unsetenv("xray.tun.fd");
  // Warm up whatever the first start allocates once per process (locale, resolver tables).
  startInstance("json", "{}");
  // The holder's socket is already part of this count. The baseline has to follow the warm-up
  // start, or one-time allocations would look like a leak in the first case.
  const size_t descriptorsBefore = descriptorCount();
  const size_t threadsBefore = threadCount();
  for (const auto& testCase : cases) {
    // The outcome carries either an instance or an error text. A refusal is expected to show both
    // sides: a null instance and a message that explains it.
    const StartOutcome outcome = startInstance("json", testCase.document);
    EXPECT_EQ(outcome.instance, nullptr) << testCase.name;
    EXPECT_NE(outcome.error.find(testCase.expected), std::string::npos)
        << testCase.name << ": got \"" << outcome.error << "\"";
    // Counted while the outcome still exists, so a refused start must have released its
    // descriptors before returning and cannot leave that to a later destructor.
    EXPECT_EQ(descriptorCount(), descriptorsBefore) << testCase.name;
    // Threads are held to the same rule: one started before the refusal must have ended by the
    // time startInstance returns.
    EXPECT_EQ(threadCount(), threadsBefore) << testCase.name;
  }
  // The content is valid JSON, so the error can come from the format name alone.
  EXPECT_NE(startInstance("yaml", "{}").error.find("unsupported configuration format"),
            std::string::npos);
  // The port that was free for the listeners above is free again.
  EXPECT_TRUE(testing::listeningSocket(false, freePort).valid());
}

// The flows the engine speaks start on the one carrier they are defined on: tcp with TLS.
TEST(StartInstance, VisionFlowsStartOverTcpAndTls) {
  // Each pass performs a complete start and close on its own port, so one flow's result does not
  // depend on the listener of the pass before.
  for (const char* flow : {"xtls-rprx-vision", "xtls-rprx-vision-udp443", ""}) {
    json document = listenerDocument(testing::freeLoopbackPort());
    json outbound = json::parse(kVless);
    // The id in the shared outbound would be refused, so a well-formed UUID takes its place.
    // Assigning through indexes keeps the address, port and encryption that a merge patch of the
    // array would have dropped.
    outbound["settings"]["vnext"][0]["users"][0]["id"] = "27848739-7e62-4138-9fd3-098a63964b6b";
    outbound["settings"]["vnext"][0]["users"][0]["flow"] = flow;
    document["outbounds"].insert(document["outbounds"].begin(), outbound);
    StartOutcome outcome = startInstance("json", document.dump());
    // A fatal assertion, because the next line dereferences the instance. In these tests close()
    // returning nullopt means that it reported no error.
    ASSERT_NE(outcome.instance, nullptr) << flow << ": " << outcome.error;
    EXPECT_EQ(outcome.instance->close(), std::nullopt);
  }
}

// The document the host configuration policy admits, with every inbound and outbound kind this
// engine runs, starts, serves and closes without leaving a descriptor or thread behind.
TEST(StartInstance, PolicyShapedDocumentRunsAndClosesCleanly) {
  // A Unix datagram pair stands in for the TUN device: like the device it keeps packet boundaries,
  // one packet for each read or write. The engine gets pair[1] and the test keeps pair[0].
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  // The TUN inbound finds its descriptor through this variable, as a decimal number. It must be
  // set before the start; without it the inbound is refused, as the "tun without descriptor" case
  // shows.
  ScopedEnvironment fd("xray.tun.fd", std::to_string(pair[1]));
  const auto ports = testing::freeLoopbackPorts(2);
  const uint16_t socksPort = ports[0];
  const uint16_t httpPort = ports[1];
  // The numbers 8.0 and 1420.0 are deliberate: a whole number written as floating point must pass
  // where an integer is expected, unlike the port 1080.5 refused above. The rules likewise mix
  // notations, with a port as the number 443 and a source port as the range "1024-65535".
  json document = json::parse(R"({
    "log": {"loglevel": "warning", "access": "none"},
    "api": {"tag": "api", "services": ["StatsService"]},
    "stats": {},
    "policy": {"levels": {"0": {"handshake": 4, "connIdle": 120, "uplinkOnly": 2,
      "downlinkOnly": 5, "statsUserUplink": false, "statsUserDownlink": false, "bufferSize": 8.0}},
      "system": {"statsInboundUplink": false, "statsInboundDownlink": false,
                 "statsOutboundUplink": false, "statsOutboundDownlink": false}},
    "dns": {"servers": ["8.8.8.8", "1.1.1.1"], "queryStrategy": "UseIPv4"},
    "inbounds": [
      {"tag": "tun-in", "protocol": "tun", "settings": {"name": "xray0", "mtu": 1420.0,
        "gateway": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "dns": ["1.1.1.1", "8.8.4.4"],
        "userLevel": 0}, "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}},
      {"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 0,
       "settings": {"auth": "noauth", "udp": true}},
      {"tag": "http-in", "protocol": "http", "listen": "127.0.0.1", "port": 0, "settings": {}},
      {"tag": "stats-in", "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": 10085,
       "settings": {"address": "127.0.0.1"}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
                  {"tag": "block", "protocol": "blackhole", "settings": {}}],
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "inboundTag": ["stats-in"], "outboundTag": "api"},
      {"type": "field", "ip": ["0.0.0.0/8", "10.0.0.0/8", "fd00::/8"], "outboundTag": "direct"},
      {"type": "field", "domain": ["domain:vendor.example", "full:x.test", "keyword:ads",
                                   "regexp:^tracker\\."], "outboundTag": "block"},
      {"type": "field", "port": 443, "sourcePort": "1024-65535", "source": ["127.0.0.1"],
       "outboundTag": "direct", "ruleTag": "t"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "direct"}]}
  })");
  // The indexes follow the order of the list in the literal: 0 is the TUN inbound, which has no
  // port, then SOCKS, HTTP and the statistics door.
  document["inbounds"][1]["port"] = socksPort;
  document["inbounds"][2]["port"] = httpPort;
  // The fixed port 10085 is replaced by a free one because the test expects a connection to it to
  // fail; another program listening on the fixed port would make that check fail for no fault of
  // the engine.
  const uint16_t doorPort = testing::freeLoopbackPort();
  document["inbounds"][3]["port"] = doorPort;
  {
    // Process-wide first uses (a sanitizer's helper thread, for one) happen here, not below.
    StartOutcome warmUp =
        startInstance("json", listenerDocument(testing::freeLoopbackPort()).dump());
    // The warm-up instance is not closed explicitly; leaving this block destroys it, so the counts
    // below are taken when it is gone. Its document has no TUN inbound, which leaves the socket
    // pair untouched.
    ASSERT_NE(warmUp.instance, nullptr) << warmUp.error;
  }
  // Both ends of the pair are open by now and belong to this baseline, so they must still be open
  // when the counts are compared.
  const size_t descriptorsBefore = descriptorCount();
  const size_t threadsBefore = threadCount();
  {
    StartOutcome outcome = startInstance("json", document.dump());
    ASSERT_NE(outcome.instance, nullptr) << outcome.error;
    // The returned client sockets are temporaries that close at the end of their statements, so
    // they do not add to the later descriptor count.
    EXPECT_TRUE(testing::connectLoopback(socksPort).valid());
    EXPECT_TRUE(testing::connectLoopback(httpPort).valid());
    EXPECT_FALSE(testing::connectLoopback(doorPort).valid()) << "the statistics door stays idle";
    EXPECT_EQ(outcome.instance->close(), std::nullopt);
    EXPECT_EQ(outcome.instance->close(), std::nullopt);  // idempotent
  }
  // Compared after the inner block, when the instance has been both closed and destroyed.
  EXPECT_EQ(descriptorCount(), descriptorsBefore);
  EXPECT_EQ(threadCount(), threadsBefore);
  // F_GETFD fails on a closed descriptor, so a result of 0 or more proves that it is open. The
  // count alone could miss a wrongly closed descriptor that is balanced by a leaked one.
  EXPECT_GE(::fcntl(pair[1], F_GETFD), 0) << "the caller's descriptor stays open";
  ::close(pair[0]);
  ::close(pair[1]);
}

// The tunnel's own document has a VLESS proxy outbound; it runs once user ids are parsed by the
// transport library (here a stand-in that accepts none).
TEST(StartInstance, TunnelDocumentRuns) {
  // The document below needs this user id to be accepted. If the parser rejects the well-formed
  // UUID, the test is skipped, since a start could not succeed.
  if (!parseUuid("27848739-7e62-4138-9fd3-098a63964b6b")) {
    GTEST_SKIP() << "VLESS user ids are parsed once the transport library lands";
  }
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  ScopedEnvironment fd("xray.tun.fd", std::to_string(pair[1]));
  json document = json::parse(R"({
    "log": {"loglevel": "none"},
    "policy": {"levels": {"0": {"handshake": 4, "connIdle": 120, "uplinkOnly": 2,
      "downlinkOnly": 5, "statsUserUplink": false, "statsUserDownlink": false, "bufferSize": 8}}},
    "dns": {"servers": ["8.8.8.8", "1.1.1.1", "8.8.4.4"], "queryStrategy": "UseIPv4",
            "hosts": {"domain:node.example": "192.0.2.20"}},
    "inbounds": [
      {"tag": "tun-in", "protocol": "tun", "settings": {"name": "xray0", "mtu": 1420,
        "gateway": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "dns": ["1.1.1.1", "8.8.4.4"],
        "userLevel": 0}, "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}},
      {"tag": "health-check-in", "protocol": "socks", "listen": "127.0.0.1", "port": 0,
       "settings": {"auth": "noauth", "udp": true}}],
    "outbounds": [
      {"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "192.0.2.20",
        "port": 443, "users": [{"id": "27848739-7e62-4138-9fd3-098a63964b6b", "encryption": "none"}]}]},
       "streamSettings": {"network": "ws", "sockopt": {"tcpKeepAliveIdle": 20, "tcpKeepAliveInterval": 10},
         "security": "tls", "tlsSettings": {"serverName": "node.example", "fingerprint": "chrome",
         "alpn": ["h2", "http/1.1"]}, "wsSettings": {"path": "/w", "headers": {"Host": "node.example"}}}},
      {"protocol": "freedom", "tag": "direct", "settings": {}},
      {"protocol": "blackhole", "tag": "block", "settings": {}}],
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "ip": ["192.0.2.20/32"], "outboundTag": "direct"},
      {"type": "field", "ip": ["0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16",
        "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4"], "outboundTag": "direct"},
      {"type": "field", "domain": ["domain:vendor.example"], "outboundTag": "direct"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]}
  })");
  // Index 1 is the SOCKS inbound, after the TUN inbound.
  document["inbounds"][1]["port"] = testing::freeLoopbackPort();
  StartOutcome outcome = startInstance("json", document.dump());
  ASSERT_NE(outcome.instance, nullptr) << outcome.error;
  EXPECT_EQ(outcome.instance->close(), std::nullopt);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(LogSettings, LevelAndErrorPath) {
  const platform::testing::TemporaryDirectory directory;
  // Runs one start and stop at the given level and returns what was written to the error log. The
  // file is removed afterwards.
  auto linesAt = [&](const char* level) {
    const std::string path = directory.file(std::string(level) + ".log");
    json document = listenerDocument(testing::freeLoopbackPort());
    // Replaces the whole "log" object, including the "none" level of the base document. Each level
    // writes to a file named after it, so no run can see lines from another.
    document["log"] = {{"loglevel", level}, {"error", path}, {"access", "none"}};
    StartOutcome outcome = startInstance("json", document.dump());
    // A non-fatal check, because googletest's ASSERT macros return void and cannot be used in a
    // lambda that returns a string.
    EXPECT_NE(outcome.instance, nullptr) << outcome.error;
    // The instance goes before the file is read, so lines written during shutdown are included and
    // the log has no writer left.
    outcome.instance.reset();
    std::ifstream file(path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that was not created reads as an empty string, just like an empty one.
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ::unlink(path.c_str());
    return text;
  };
  const std::string info = linesAt("info");
  // The numbers follow from the base document: one SOCKS inbound, and the outbounds "direct" and
  // "block".
  EXPECT_NE(info.find("[Info] engine: started with 1 inbounds and 2 outbounds"), std::string::npos)
      << info;
  // The base document sets "udp": true on the SOCKS inbound, yet the engine says in the log that
  // it answers such requests with a refusal. The empty result at "warning" below shows that this
  // notice ranks lower than a warning.
  EXPECT_NE(info.find("UDP ASSOCIATE is answered \"command not supported\""), std::string::npos)
      << info;
  // A plain start and stop must not log anything at this level or above, so a new warning on that
  // path breaks this check.
  EXPECT_EQ(linesAt("warning"), "");
  EXPECT_EQ(linesAt("none"), "");
}

// Gives the tests direct access to a TUN inbound without a whole instance. The test plays the
// provider on pair_[0] and turns io_ by hand, which lets it check what happens before and after a
// turn of the loop.
class TunFraming : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can rely on both ends
  // being open.
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair_), 0); }
  void TearDown() override {
    ::close(pair_[0]);
    ::close(pair_[1]);
  }
  // A TUN inbound on the engine's end, run by `io_`.
  std::unique_ptr<core::TunInbound> openInbound() {
    core::TunInbound::Settings settings;
    settings.tag = "tun-in";
    settings.mtu = 1420;
    // The inbound borrows pair_[1]: it must leave it open, and TearDown closes it.
    auto opened = core::TunInbound::open(engine_.environment, settings, pair_[1]);
    // The error text is evaluated just when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(opened) << opened.error();
    // A failure comes back as null after being recorded, so callers must assert on the pointer
    // before using it.
    return opened ? std::move(*opened) : nullptr;
  }

  // The -1 values matter if socketpair fails: TearDown still runs, and closing -1 merely returns
  // an error instead of closing some unrelated descriptor.
  int pair_[2] = {-1, -1};  // [0] the provider's end, [1] the engine's
  asio::io_context io_;
  // Must be declared after io_, because it is built from it; members are destroyed in reverse, so
  // the environment goes before the loop it refers to.
  testing::EngineEnvironment engine_{io_};
};

TEST_F(TunFraming, ReadsCountsAndWritesWithTheFamilyHeader) {
  std::unique_ptr<core::TunInbound> tun = openInbound();
  ASSERT_NE(tun, nullptr);
  // Opening has already made the descriptor non-blocking, before any reading starts. A blocking
  // one could stall the whole loop in a read or write.
  EXPECT_NE(::fcntl(pair_[1], F_GETFL) & O_NONBLOCK, 0);
  tun->startReading();

  // A frame is a four-byte header followed by the packet. The header's last byte is 2 for IPv4 and
  // 30 for IPv6, and the high half of the packet's first byte is the IP version, 4 in 0x45.
  const uint8_t v4[] = {0, 0, 0, 2, 0x45, 0, 0, 20};
  const uint8_t v6[] = {0, 0, 0, 30, 0x60, 0, 0, 0};
  const uint8_t odd[] = {9, 9, 9, 9, 0x50, 1};  // the header is not looked at; version 5
  const uint8_t headerOnly[] = {0, 0, 0, 2};
  ASSERT_EQ(::send(pair_[0], headerOnly, 0, 0), 0);  // an empty datagram is no end of stream
  // That is 1524 bytes, against a read limit of 1420 + 4 = 1424. The datagram socket discards the
  // excess, so the last 100 bytes must not turn up as a second packet.
  std::vector<uint8_t> oversized(1420 + 4 + 100, 0);
  oversized[4] = 0x45;  // read truncated to MTU + 4, still one IPv4 packet
  // The pairs hold plain pointers into the arrays above, which outlive the loop.
  for (const auto& [data, size] :
       std::vector<std::pair<const uint8_t*, size_t>>{{v4, sizeof v4},
                                                      {v6, sizeof v6},
                                                      {odd, sizeof odd},
                                                      {headerOnly, sizeof headerOnly},
                                                      {oversized.data(), oversized.size()}}) {
    ASSERT_EQ(::send(pair_[0], data, size, 0), static_cast<ssize_t>(size));
  }
  // Six datagrams were sent: the empty one and the five in the list. Summing the four counters
  // waits for all of them however they are classified, and the exact split is checked afterwards.
  testing::runUntil(io_, [&] {
    const auto& counted = tun->counters();
    return counted.ipv4 + counted.ipv6 + counted.other + counted.ignored >= 6;
  });
  // The two are v4 and the truncated oversized packet.
  EXPECT_EQ(tun->counters().ipv4, 2u);
  EXPECT_EQ(tun->counters().ipv6, 1u);
  EXPECT_EQ(tun->counters().other, 1u);
  // The empty datagram and the one with a header but no packet count as ignored; a packet of
  // unknown version counts as "other" instead.
  EXPECT_EQ(tun->counters().ignored, 2u);

  // Callers pass bare packets, and the inbound adds the header from the version in the first byte:
  // 0x45 gives 2 and 0x60 gives 30. Version 7 has no family, so writePacket refuses it at once.
  const uint8_t packet4[] = {0x45, 1, 2, 3};
  const uint8_t packet6[] = {0x60, 4, 5};
  const uint8_t packetBad[] = {0x70, 1};
  EXPECT_TRUE(tun->writePacket(packet4, sizeof packet4));
  EXPECT_TRUE(tun->writePacket(packet6, sizeof packet6));
  EXPECT_FALSE(tun->writePacket(packetBad, sizeof packetBad));
  uint8_t received[64];
  EXPECT_LT(::recv(pair_[0], received, sizeof received, MSG_DONTWAIT), 0)
      << "packets leave at the end of the loop's turn";
  // poll() runs the handlers that are ready without blocking, which ends the turn and sends the
  // queued packets.
  io_.poll();
  // Four header bytes plus the four of packet4. The second packet comes from its own read, with 4
  // + 3 = 7 bytes, so packets are not joined into one datagram.
  ASSERT_EQ(::recv(pair_[0], received, sizeof received, MSG_DONTWAIT), 8);
  EXPECT_EQ(std::vector<uint8_t>(received, received + 8),
            (std::vector<uint8_t>{0, 0, 0, 2, 0x45, 1, 2, 3}));
  ASSERT_EQ(::recv(pair_[0], received, sizeof received, MSG_DONTWAIT), 7);
  EXPECT_EQ(std::vector<uint8_t>(received, received + 7),
            (std::vector<uint8_t>{0, 0, 0, 30, 0x60, 4, 5}));
  EXPECT_LT(::recv(pair_[0], received, sizeof received, MSG_DONTWAIT), 0) << "bad version dropped";

  tun->close();
  testing::drain(io_);  // the aborted wait completes before the inbound goes
  tun.reset();
  EXPECT_GE(::fcntl(pair_[1], F_GETFD), 0) << "never closed";
}

// A burst far larger than the pair holds (the provider's 22720-byte buffers) leaves whole and in
// order while the provider reads; nothing is dropped below the queue's bound.
TEST_F(TunFraming, ABurstPastAFullDescriptorArrivesWholeAndInOrder) {
  // The small buffers force the queue to be used: the burst is 300 frames of 1204 bytes, 361200 in
  // all, against 22720 requested for each buffer.
  for (const int fd : {pair_[0], pair_[1]}) {
    const int bytes = 22720;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
  }
  std::unique_ptr<core::TunInbound> tun = openInbound();
  ASSERT_NE(tun, nullptr);

  constexpr int kPackets = 300;
  // The protocol byte at offset 9 stays 0, so these packets are not TCP and the rule about covered
  // acknowledgements cannot thin them out.
  std::vector<uint8_t> packet(1200, 0);
  packet[0] = 0x45;
  // The index is split over two bytes because it exceeds 255: packet 299 carries 1 and 43. The
  // same buffer is reused on each pass, so the order check also shows that writePacket has taken
  // the bytes by the time it returns.
  for (int i = 0; i < kPackets; ++i) {
    packet[1] = static_cast<uint8_t>(i >> 8);
    packet[2] = static_cast<uint8_t>(i);
    ASSERT_TRUE(tun->writePacket(packet.data(), packet.size())) << i;
  }
  std::vector<int> order;
  bool whole = true;
  // The condition doubles as the provider: each time it is evaluated it empties pair_[0], which
  // makes room for the inbound to continue writing.
  ASSERT_TRUE(testing::runUntil(io_, [&] {
    uint8_t frame[1500];
    ssize_t size;
    while ((size = ::recv(pair_[0], frame, sizeof frame, MSG_DONTWAIT)) > 0) {
      whole = whole && size == 4 + 1200 && frame[3] == 2;
      // The four-byte header shifts the index from bytes 1 and 2 to bytes 5 and 6, so 1 and 43
      // give 256 + 43 = 299.
      order.push_back(frame[5] << 8 | frame[6]);
    }
    return order.size() >= kPackets;
  }));
  EXPECT_TRUE(whole);
  std::vector<int> expected(kPackets);
  std::iota(expected.begin(), expected.end(), 0);
  // Equality with 0 to 299 catches a lost, repeated or reordered packet in one comparison.
  EXPECT_EQ(order, expected);
  EXPECT_EQ(tun->counters().packetsOut, static_cast<uint64_t>(kPackets));
  EXPECT_EQ(tun->counters().outputDropped, 0u);
  tun->close();
  testing::drain(io_);
}

// A TCP segment from 198.51.100.10:80 to the client 192.0.2.2 at `port`.
std::vector<uint8_t> segmentToClient(uint16_t port, uint32_t acknowledgement, uint8_t flags,
                                     size_t payload = 0) {
  // Twenty bytes of IPv4 header and twenty of TCP header, neither with options, then a zero-filled
  // payload. Fields not set below, such as the sequence number, stay zero.
  std::vector<uint8_t> packet(40 + payload, 0);
  packet[0] = 0x45;
  // The total length is big-endian and covers headers and payload, so a payload of 10 gives 50.
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  packet[8] = 64;
  packet[9] = tun::kProtocolTcp;
  const uint8_t addresses[] = {198, 51, 100, 10, 192, 0, 2, 2};
  std::copy(std::begin(addresses), std::end(addresses), packet.begin() + 12);
  // The checksum must come after the other IPv4 fields are set and while bytes 10 and 11 are still
  // zero, since it is summed over the whole 20-byte header including its own place.
  const auto header =
      static_cast<uint16_t>(~tun::checksumFold(tun::checksumAdd(0, {packet.data(), 20})));
  packet[10] = static_cast<uint8_t>(header >> 8);
  packet[11] = static_cast<uint8_t>(header);
  // The low byte of source port 80; the high byte at offset 20 is already zero.
  packet[21] = 80;
  packet[22] = static_cast<uint8_t>(port >> 8);
  packet[23] = static_cast<uint8_t>(port);
  // Stored big-endian from offset 28: the shifts are 24, 16, 8 and 0, so 300 becomes 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i)
    packet[28 + i] = static_cast<uint8_t>(acknowledgement >> (24 - 8 * i));
  // The TCP header length is kept in the upper four bits and counted in 32-bit words: 5 words are
  // 20 bytes.
  packet[32] = 5 << 4;
  packet[33] = flags;
  return packet;
}

// Within one turn, a bare acknowledgement that a later one of its connection covers stays
// behind; other connections, data and a final repeated number still leave, in order.
TEST_F(TunFraming, AcknowledgementsCoveredWithinATurnStayBehind) {
  std::unique_ptr<core::TunInbound> tun = openInbound();
  ASSERT_NE(tun, nullptr);

  const uint8_t ack = tun::kTcpAck;
  // Traced for port 1000: the bare 100 is followed by 200, the second 200 by a bare 300, and that
  // 300 by 400, so these three stay behind. The first 200 leaves because the next bare
  // acknowledgement repeats its number instead of raising it. The segment with 10 payload bytes
  // leaves whatever follows, and both packets for port 2000 leave because their numbers are equal.
  const std::vector<std::vector<uint8_t>> turn = {
      segmentToClient(1000, 100, ack),
      segmentToClient(1000, 200, ack),
      segmentToClient(2000, 100, ack),
      segmentToClient(1000, 200, ack),
      segmentToClient(1000, 300, ack | 0x08, 10),
      segmentToClient(1000, 300, ack),
      segmentToClient(1000, 400, ack),
      segmentToClient(2000, 100, ack),
  };
  // All eight are queued before the loop runs, which puts them in the same turn; running io_ in
  // between would let earlier ones leave on their own.
  for (const auto& packet : turn) ASSERT_TRUE(tun->writePacket(packet.data(), packet.size()));
  io_.poll();
  std::vector<std::tuple<int, uint32_t, size_t>> sent;  // port, acknowledgement, size
  uint8_t frame[128];
  ssize_t size;
  while ((size = ::recv(pair_[0], frame, sizeof frame, MSG_DONTWAIT)) > 0) {
    // Skips the four-byte family header and the 20-byte IPv4 header.
    const uint8_t* tcp = frame + 4 + 20;
    // The destination port is at TCP offset 2 and the acknowledgement at offset 8. The first byte
    // is widened to uint32_t because a shift by 24 could overflow int. The size leaves out the
    // family header, so 40 is a bare acknowledgement and 50 one with 10 bytes of data.
    sent.emplace_back(tcp[2] << 8 | tcp[3],
                      uint32_t{tcp[8]} << 24 | tcp[9] << 16 | tcp[10] << 8 | tcp[11],
                      static_cast<size_t>(size) - 4);
  }
  const std::vector<std::tuple<int, uint32_t, size_t>> expected = {
      {1000, 200, 40}, {2000, 100, 40}, {1000, 300, 50}, {1000, 400, 40}, {2000, 100, 40}};
  EXPECT_EQ(sent, expected);
  tun->close();
  testing::drain(io_);
}

TEST_F(TunFraming, TwoHundredStartStopCyclesLeaveNothingBehind) {
  // Every cycle below reads this variable again and gets the same descriptor, so an instance that
  // closed it would break the next start.
  ScopedEnvironment fd("xray.tun.fd", std::to_string(pair_[1]));
  const std::string document = R"({"log": {"loglevel": "none"},
    "inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {"name": "xray0", "mtu": 1420}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom"}]})";
  {
    StartOutcome warmUp = startInstance("json", document);
    ASSERT_NE(warmUp.instance, nullptr) << warmUp.error;
  }
  const size_t descriptorsBefore = descriptorCount();
  const size_t threadsBefore = threadCount();
  const uint8_t packet[] = {0, 0, 0, 2, 0x45, 0, 0, 20};
  for (int cycle = 0; cycle < 200; ++cycle) {
    StartOutcome outcome = startInstance("json", document);
    ASSERT_NE(outcome.instance, nullptr) << "cycle " << cycle << ": " << outcome.error;
    // Nothing waits for the engine to read this packet, so close() may come before, during or
    // after the read, and the cycles exercise different timings.
    ASSERT_EQ(::send(pair_[0], packet, sizeof packet, 0), static_cast<ssize_t>(sizeof packet));
    ASSERT_EQ(outcome.instance->close(), std::nullopt);
    // Checked in each cycle, so the failure names the first restart that closed the descriptor.
    ASSERT_GE(::fcntl(pair_[1], F_GETFD), 0) << "cycle " << cycle;
  }
  EXPECT_EQ(descriptorCount(), descriptorsBefore);
  EXPECT_EQ(threadCount(), threadsBefore);
  // The flag belongs to the open socket, not to an instance, and closing an instance leaves it
  // set.
  EXPECT_NE(::fcntl(pair_[1], F_GETFL) & O_NONBLOCK, 0);
  // The pair still carries datagrams both ways after all the restarts.
  const char probe[] = "after";
  ASSERT_EQ(::send(pair_[1], probe, sizeof probe, 0), static_cast<ssize_t>(sizeof probe));
  char back[16];
  // A datagram socket returns the oldest message first, so getting the 6 bytes of the probe,
  // terminator included, also shows that the instances left no packet of their own in the queue.
  EXPECT_EQ(::recv(pair_[0], back, sizeof back, MSG_DONTWAIT), static_cast<ssize_t>(sizeof probe));
}

}  // namespace
}  // namespace engine
