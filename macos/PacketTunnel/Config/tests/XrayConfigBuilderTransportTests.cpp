#include <gtest/gtest.h>

#include "TestSupport.h"
#include "XrayConfigBuilder.h"
#include "platform/system_log.h"

namespace {

using nlohmann::json;
using XrayConfigBuilder::ValidationError;
using Kind = XrayConfigBuilder::ValidationError::Kind;

VlessConfigConverter::ParsedVless parse(const std::string& query) {
  return *VlessConfigConverter::parseVlessURI("vless://u@Server.example:443?" + query);
}

const json kSockopt = {{"tcpKeepAliveIdle", 20}, {"tcpKeepAliveInterval", 10}};

struct StreamCase {
  const char* query;
  json expected;
};

void PrintTo(const StreamCase& streamCase, std::ostream* out) {
  *out << '"' << streamCase.query << '"';
}

class StreamSettings : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamSettings, Built) {
  const auto& c = GetParam();
  const auto parsed = parse(c.query);
  ASSERT_EQ(XrayConfigBuilder::validateTransportError(parsed), std::nullopt) << c.query;
  EXPECT_EQ(XrayConfigBuilder::buildStreamSettings(parsed), c.expected) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    XrayConfigBuilder, StreamSettings,
    ::testing::Values(
        StreamCase{"type=tcp",
                   {{"network", "tcp"},
                    {"sockopt", kSockopt},
                    {"tcpSettings", {{"header", {{"type", "none"}}}}}}},
        StreamCase{"security=tls&fp=",
                   {{"network", "tcp"},
                    {"sockopt", kSockopt},
                    {"security", "tls"},
                    {"tlsSettings",
                     {{"serverName", "Server.example"},
                      {"fingerprint", "chrome"},
                      {"alpn", {"h2", "http/1.1"}}}},
                    {"tcpSettings", {{"header", {{"type", "none"}}}}}}},
        StreamCase{"type=ws&security=reality&sni=s.example&pbk=K&spx=&fp=safari&path=x",
                   {{"network", "ws"},
                    {"sockopt", kSockopt},
                    {"security", "reality"},
                    {"realitySettings",
                     {{"serverName", "s.example"},
                      {"fingerprint", "safari"},
                      {"publicKey", "K"},
                      {"shortId", ""},
                      {"spiderX", "/"}}},
                    {"wsSettings", {{"path", "x"}, {"headers", {{"Host", "Server.example"}}}}}}},
        StreamCase{"type=ws&host=",
                   {{"network", "ws"}, {"sockopt", kSockopt}, {"wsSettings", {{"path", "/"}}}}},
        StreamCase{"type=splithttp&mode=stream-one&host=server.example&path=/x",
                   {{"network", "xhttp"},
                    {"sockopt", kSockopt},
                    {"xhttpSettings",
                     {{"path", "/x"}, {"mode", "stream-one"}, {"host", "server.example"}}}}},
        StreamCase{
            "type=xhttp&host=Server.example",
            {{"network", "xhttp"}, {"sockopt", kSockopt}, {"xhttpSettings", {{"path", "/"}}}}},
        StreamCase{
            "type=xhttp&host=",
            {{"network", "xhttp"}, {"sockopt", kSockopt}, {"xhttpSettings", {{"path", "/"}}}}},
        StreamCase{
            "type=xhttp&extra=%7B%7D",
            {{"network", "xhttp"}, {"sockopt", kSockopt}, {"xhttpSettings", {{"path", "/"}}}}},
        // Encoded twice beyond the link's own encoding.
        StreamCase{"type=xhttp&extra=%25257B%252522a%252522%25253A1%25257D",
                   {{"network", "xhttp"},
                    {"sockopt", kSockopt},
                    {"xhttpSettings", {{"path", "/"}, {"extra", {{"a", 1}}}}}}},
        StreamCase{"type=grpc&path=/grpc/",
                   {{"network", "grpc"},
                    {"sockopt", kSockopt},
                    {"grpcSettings", {{"serviceName", "grpc"}, {"multiMode", false}}}}},
        StreamCase{"type=grpc&path=/p/&serviceName=svc",
                   {{"network", "grpc"},
                    {"sockopt", kSockopt},
                    {"grpcSettings", {{"serviceName", "svc"}, {"multiMode", false}}}}},
        StreamCase{"type=grpc&path=///",
                   {{"network", "grpc"},
                    {"sockopt", kSockopt},
                    {"grpcSettings", {{"serviceName", ""}, {"multiMode", false}}}}}));

TEST(XrayConfigBuilderTransport, ValidationFailuresAndLogLines) {
  struct Case {
    const char* query;
    ValidationError error;
    const char* logLine;  // nullptr: none
  };
  const Case cases[] = {
      {"type=xhttp&mode=fast", ValidationError::unsupportedMode("fast"),
       "❌ [XrayConfig] Неподдерживаемый XHTTP mode=fast"},
      {"type=xhttp&path=x", ValidationError::of(Kind::invalidPath),
       "❌ [XrayConfig] XHTTP path должен начинаться с '/'"},
      {"type=splithttp&extra=%5B1%5D", ValidationError::of(Kind::invalidExtra), nullptr},
      {"type=xhttp&extra=not-json", ValidationError::of(Kind::invalidExtra), nullptr},
      {"security=reality", ValidationError::of(Kind::missingRealityParameters),
       "❌ [XrayConfig] Reality требует sni и pbk"},
      {"security=reality&pbk=k&sni=", ValidationError::of(Kind::missingRealityParameters),
       "❌ [XrayConfig] Reality требует sni и pbk"},
      {"security=tls&sni=", ValidationError::of(Kind::missingTLSName),
       "❌ [XrayConfig] TLS требует sni"},
      {"security=ssl", ValidationError::unsupportedSecurity("ssl"),
       "❌ [XrayConfig] Неподдерживаемый security=ssl"},
      {"security", ValidationError::unsupportedSecurity(""),
       "❌ [XrayConfig] Неподдерживаемый security="},
      // The transport check comes first.
      {"type=xhttp&mode=fast&security=ssl", ValidationError::unsupportedMode("fast"),
       "❌ [XrayConfig] Неподдерживаемый XHTTP mode=fast"},
  };
  for (const auto& c : cases) {
    platform::SystemLogCapture log;
    EXPECT_EQ(XrayConfigBuilder::validateTransportError(parse(c.query)), c.error) << c.query;
    EXPECT_EQ(log.lines(),
              c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>{})
        << c.query;
  }
}

TEST(XrayConfigBuilderTransport, ErrorTexts) {
  EXPECT_EQ(ValidationError::wrongTransport("kcp").description(),
            "Xray requires tcp/xhttp/splithttp, got kcp");
  EXPECT_EQ(ValidationError::of(Kind::invalidExtra).description(), "invalid JSON in XHTTP extra");
  EXPECT_EQ(ValidationError::of(Kind::invalidPath).description(), "XHTTP path must start with /");
  EXPECT_EQ(ValidationError::of(Kind::missingTLSName).description(), "TLS requires sni");
}

TEST(XrayConfigBuilderTransport, SupportedTransportsAreExact) {
  for (const char* network : {"tcp", "xhttp", "splithttp", "ws", "grpc"}) {
    EXPECT_TRUE(XrayConfigBuilder::isSupportedTransport(network)) << network;
  }
  for (const char* network : {"TCP", "kcp", "raw", "", "h2", "httpupgrade"}) {
    EXPECT_FALSE(XrayConfigBuilder::isSupportedTransport(network)) << network;
  }
}

TEST(XrayConfigBuilderTransport, ExtraReader) {
  const json object = {{"a", {{"b", 1}}}};
  struct Case {
    std::string text;
    std::optional<json> expected;
  };
  const Case cases[] = {
      {R"({"a":{"b":1}})", object},
      {" \n{\"a\":{\"b\":1}}\t", object},
      {"%7B%22a%22%3A%7B%22b%22%3A1%7D%7D", object},
      {"%25257B%252522a%252522%25253A%25257B%252522b%252522%25253A1%25257D%25257D", object},
      {R"("{\"a\":{\"b\":1}}")", object},  // a JSON string holding the object
      {"%22%7B%5C%22a%5C%22%3A%7B%5C%22b%5C%22%3A1%7D%7D%22", object},
      {"{}", json::object()},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[1,2]", std::nullopt},
      {"42", std::nullopt},
      {R"("[1]")", std::nullopt},
      {R"("\"{}\"")", std::nullopt},  // a string in a string is one level too many
      {"{", std::nullopt},
      {"%zz", std::nullopt},
      // Encoded four times: three decodings do not reach the object.
      {"%2525257B%2525257D", std::nullopt},
      {std::string(600, '[') + std::string(600, ']'), std::nullopt},
      {"{\"a\":" + std::string(100000, '[') + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XrayConfigBuilder::parseXhttpExtraJSON(c.text), c.expected) << c.text.substr(0, 80);
  }
}

}  // namespace
