#include "VlessConfigConverter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using VlessConfigConverter::ParsedVless;
using VlessConfigConverter::parseVlessURI;

// The record of vless://u@h with every default.
ParsedVless defaults() {
  ParsedVless parsed;
  parsed.uuid = "u";
  parsed.host = "h";
  parsed.port = 443;
  parsed.network = "tcp";
  parsed.security = "none";
  parsed.sni = "h";
  parsed.wsPath = "/";
  parsed.wsHost = "h";
  parsed.spx = "/";
  parsed.fp = "chrome";
  parsed.remark = "Vantorq VPN";
  return parsed;
}

TEST(VlessConfigConverter, MinimalLinkGetsEveryDefault) {
  EXPECT_EQ(parseVlessURI("VLESS://u@h"), defaults());
  EXPECT_EQ(parseVlessURI("vless://u@h"), defaults());
}

TEST(VlessConfigConverter, FullLinkFillsEveryField) {
  auto parsed = parseVlessURI(
      "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@edge.example.com:8443?type=xhttp"
      "&security=reality&sni=cdn.example.com&path=%2Fup&host=front.example.com&pbk=PBK&sid=ab"
      "&spx=%2Fs&fp=firefox&flow=xtls-rprx-vision&mode=Stream-One&extra=%7B%7D"
      "&serviceName=svc&encryption=none#Edge%20%231");
  ASSERT_TRUE(parsed);
  ParsedVless expected;
  expected.uuid = "0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d";
  expected.host = "edge.example.com";
  expected.port = 8443;
  expected.network = "xhttp";
  expected.security = "reality";
  expected.sni = "cdn.example.com";
  expected.wsPath = "/up";
  expected.wsHost = "front.example.com";
  expected.pbk = "PBK";
  expected.sid = "ab";
  expected.spx = "/s";
  expected.fp = "firefox";
  expected.flow = "xtls-rprx-vision";
  expected.xhttpMode = "stream-one";
  expected.xhttpExtra = "{}";
  expected.serviceName = "svc";
  expected.remark = "Edge #1";
  EXPECT_EQ(*parsed, expected);
}

TEST(VlessConfigConverter, PastedDamageIsCleanedUp) {
  auto parsed = parseVlessURI("  \"vless://u@h?type=xhttp&amp;path=%2Fx#My%20Node\"\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->network, "xhttp");
  EXPECT_EQ(parsed->wsPath, "/x");
  EXPECT_EQ(parsed->remark, "My Node");

  EXPECT_EQ(parseVlessURI("\xEF\xBB\xBFvless://u@h"), defaults());
  EXPECT_EQ(parseVlessURI("\xE2\x80\x8Bvless://u@h\xE2\x80\x8B"), defaults());
  EXPECT_EQ(parseVlessURI("'vless://u@h'"), defaults());
  // White space goes first and is not trimmed again after the invisible characters.
  EXPECT_FALSE(parseVlessURI("\xEF\xBB\xBF vless://u@h"));
  // Quotes come off once, and only as a matching pair.
  EXPECT_FALSE(parseVlessURI("\"'vless://u@h'\""));
  EXPECT_FALSE(parseVlessURI("\"vless://u@h'"));
  // Upper-case entity too.
  EXPECT_EQ(parseVlessURI("vless://u@h?sni=a&AMP;fp=b")->fp, "b");
}

TEST(VlessConfigConverter, WholeTextPercentEncodedIsDecodedOnce) {
  auto parsed = parseVlessURI("vless%3A%2F%2Fu%40h%3A8443%3Ftype%3Dws");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, 8443);
  EXPECT_EQ(parsed->network, "ws");
  // Encoded twice: one decoding does not reveal the scheme.
  EXPECT_FALSE(parseVlessURI("vless%253A%252F%252Fu%2540h"));
}

TEST(VlessConfigConverter, FragmentSplitsAtTheLastHash) {
  EXPECT_EQ(parseVlessURI("vless://u@h#")->remark, "");
  EXPECT_EQ(parseVlessURI("vless://u@h#%E0%A4")->remark, "");  // not UTF-8
  EXPECT_EQ(parseVlessURI("vless://u@h#%zz")->remark, "");
  auto twoHashes = parseVlessURI("vless://u@h#a#b");
  ASSERT_TRUE(twoHashes);
  EXPECT_EQ(twoHashes->host, "h#a");
  EXPECT_EQ(twoHashes->remark, "b");
}

TEST(VlessConfigConverter, UserPart) {
  EXPECT_EQ(parseVlessURI("vless://a%40b@h")->uuid, "a@b");
  EXPECT_EQ(parseVlessURI("vless://a%zz@h")->uuid, "a%zz");
  EXPECT_EQ(parseVlessURI("vless://a@b@h")->host, "b@h");
}

struct EndpointCase {
  const char* hostAndPort;
  const char* host;  // nullptr: rejected
  std::int64_t port;
};

void PrintTo(const EndpointCase& endpointCase, std::ostream* out) {
  *out << '"' << endpointCase.hostAndPort << '"';
}

class Endpoint : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoint, HostAndPort) {
  const auto& c = GetParam();
  auto parsed = parseVlessURI(std::string("vless://u@") + c.hostAndPort + "?type=tcp");
  if (c.host == nullptr) {
    EXPECT_FALSE(parsed) << c.hostAndPort;
    return;
  }
  ASSERT_TRUE(parsed) << c.hostAndPort;
  EXPECT_EQ(parsed->host, c.host);
  EXPECT_EQ(parsed->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    VlessConfigConverter, Endpoint,
    ::testing::Values(EndpointCase{"h:8443", "h", 8443}, EndpointCase{"h", "h", 443},
                      EndpointCase{"[2001:db8::1]:443", "2001:db8::1", 443},
                      EndpointCase{"[2001:db8::1]", "2001:db8::1", 443},
                      EndpointCase{"[2001:db8::1]:8443/", "2001:db8::1", 8443},
                      EndpointCase{"2001:db8::1", nullptr, 0}, EndpointCase{"[::1]x", nullptr, 0},
                      EndpointCase{"[::1", nullptr, 0}, EndpointCase{"[]:443", nullptr, 0},
                      EndpointCase{"h:0", nullptr, 0}, EndpointCase{"h:65536", nullptr, 0},
                      EndpointCase{"h:65535", "h", 65535}, EndpointCase{"h:1", "h", 1},
                      EndpointCase{"h:", nullptr, 0}, EndpointCase{"h:443/path", nullptr, 0},
                      EndpointCase{"h:443/", "h", 443}, EndpointCase{"h:443//", "h", 443},
                      EndpointCase{"h:+443", "h", 443}, EndpointCase{"h:00443", "h", 443},
                      EndpointCase{"h:-443", nullptr, 0}, EndpointCase{"h:++443", nullptr, 0},
                      EndpointCase{"h:44a", nullptr, 0},
                      EndpointCase{"h:99999999999999999999", nullptr, 0},
                      EndpointCase{":443", nullptr, 0}, EndpointCase{"", nullptr, 0},
                      EndpointCase{"a b", nullptr, 0},
                      EndpointCase{"a\xC2\xA0"
                                   "b",
                                   nullptr, 0},
                      EndpointCase{"H.Example.COM", "H.Example.COM", 443}));

TEST(VlessConfigConverter, Rejections) {
  for (const char* text : {"", "vmess://u@h", "vless:/u@h", "vless://h", "vless://@h",
                           "https://u@h", "vless://u@", "vless://u@h:1:2"}) {
    EXPECT_FALSE(parseVlessURI(text)) << text;
  }
}

TEST(VlessConfigConverter, QueryReading) {
  EXPECT_EQ(parseVlessURI("vless://u@h?type=RAW")->network, "tcp");
  EXPECT_EQ(parseVlessURI("vless://u@h?type=%20Ws%20")->network, "ws");
  EXPECT_EQ(parseVlessURI("vless://u@h?security=%20TLS")->security, "tls");
  EXPECT_EQ(parseVlessURI("vless://u@h?mode=Packet-Up")->xhttpMode, "packet-up");
  EXPECT_EQ(parseVlessURI("vless://u@h?mode=%20Auto")->xhttpMode, " auto");  // not trimmed
  EXPECT_EQ(parseVlessURI("vless://u@h?sni=")->sni, "");
  EXPECT_EQ(parseVlessURI("vless://u@h?host=")->wsHost, "");
  EXPECT_EQ(parseVlessURI("vless://u@h?path=")->wsPath, "/");
  EXPECT_EQ(parseVlessURI("vless://u@h?spx=")->spx, "");
  EXPECT_EQ(parseVlessURI("vless://u@h?fp=")->fp, "");
  EXPECT_EQ(parseVlessURI("vless://u@h?flow=a&flow=b")->flow, "b");
  EXPECT_EQ(parseVlessURI("vless://u@h?%73ni=x")->sni, "x");
  EXPECT_EQ(parseVlessURI("vless://u@h?SNI=x&ServiceName=s")->sni, "x");
  EXPECT_EQ(parseVlessURI("vless://u@h?ServiceName=s")->serviceName, "s");
  EXPECT_EQ(parseVlessURI("vless://u@h?path=%zz")->wsPath, "%zz");
  EXPECT_EQ(parseVlessURI("vless://u@h?path=a+b")->wsPath, "a+b");
  EXPECT_EQ(parseVlessURI("vless://u@h?extra=a=b=c")->xhttpExtra, "a=b=c");
  EXPECT_EQ(parseVlessURI("vless://u@h?=x&&sni=y")->sni, "y");
  // A bare piece is stored as written: "security" is found (empty), "SECURITY" never is.
  EXPECT_EQ(parseVlessURI("vless://u@h?security")->security, "");
  EXPECT_EQ(parseVlessURI("vless://u@h?SECURITY")->security, "none");
  // Query text after "?" may hold "@" and ":" freely.
  EXPECT_EQ(parseVlessURI("vless://u@h:8443?path=/a:b@c")->wsPath, "/a:b@c");
}

TEST(VlessConfigConverter, DelimitersAreWholeCharacters) {
  // "#" carrying a combining accent is not a fragment mark.
  auto accented = parseVlessURI("vless://u@h?path=/a#\xCC\x81x");
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->remark, "Vantorq VPN");
  // A "@" with a combining mark is not the user separator.
  EXPECT_FALSE(parseVlessURI("vless://u@\xCC\x81h"));
  // Invalid UTF-8 reads as U+FFFD rather than failing the whole link.
  auto repaired = parseVlessURI("vless://u\xFF@h");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->uuid, "u\xEF\xBF\xBD");
}

TEST(VlessConfigConverter, LongDamagedInputIsRefusedQuickly) {
  std::string slashes = "vless://u@h:443" + std::string(200000, '/');
  EXPECT_EQ(parseVlessURI(slashes)->port, 443);
  std::string percents(300000, '%');
  EXPECT_FALSE(parseVlessURI(percents));
  std::string pieces = "vless://u@h?" + std::string(200000, '&');
  EXPECT_EQ(parseVlessURI(pieces), defaults());
}

}  // namespace

TEST(VlessConfigConverterReasons, EachStructuralRefusalNamesItsRule) {
  struct Case {
    const char* link;
    const char* reason;
  };
  const Case cases[] = {
      {"vmess://u@h", "the link does not start with \"vless://\""},
      {"vless://nohost", "no \"@\" between the user id and the server"},
      {"vless://@h:443", "the user id before \"@\" is empty"},
      {"vless://u@h:0", "the port \"0\" is not a number from 1 to 65535"},
      {"vless://u@h:70000", "the port \"70000\" is not a number from 1 to 65535"},
      {"vless://u@h:", "the port \"\" is not a number from 1 to 65535"},
      {"vless://u@2001:db8::1:443",
       "more than one \":\" in the server part: an IPv6 address "
       "must be in brackets"},
      {"vless://u@[2001:db8::1:443", "the IPv6 address after \"[\" has no closing \"]\""},
      {"vless://u@[2001:db8::1]x443", "only \":PORT\" may follow the \"]\" of an IPv6 address"},
      {"vless://u@:443", "the server address after \"@\" is empty"},
      {"vless://u@h%20x:443", ""},  // not decoded: no white space, so it parses
      {"vless://u@h", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VlessConfigConverter::parseFailureReason(c.link), c.reason) << c.link;
    EXPECT_EQ(VlessConfigConverter::parseVlessURI(c.link).has_value(), *c.reason == '\0')
        << c.link << ": the reason and the parse agree";
  }
  const std::string longPort = "vless://u@h:" + std::string(40, '9');
  EXPECT_EQ(VlessConfigConverter::parseFailureReason(longPort),
            "the port \"" + std::string(32, '9') + "…\" is not a number from 1 to 65535");
}
