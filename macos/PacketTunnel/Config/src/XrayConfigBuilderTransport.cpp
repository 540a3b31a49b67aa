// The proxy outbound's "streamSettings": transport, security layer and socket options, and the
// checks that stop a build before anything is written.
#include <array>

#include "BoundedJson.h"
#include "UnicodeText.h"
#include "XrayConfigBuilder.h"
#include "platform/system_log.h"

namespace XrayConfigBuilder {

using nlohmann::json;

namespace {

// A network name outside this list is caught by isSupportedTransport; validateTransportError does
// not consult the list, so a caller needs both checks.
constexpr std::array<std::string_view, 5> kTransports = {"tcp", "xhttp", "splithttp", "ws", "grpc"};
constexpr std::array<std::string_view, 3> kSecurityLayers = {"none", "tls", "reality"};
// The empty entry stands for a link that gave no mode; buildStreamSettings then leaves "mode" out.
constexpr std::array<std::string_view, 5> kXhttpModes = {"", "auto", "packet-up", "stream-up",
                                                         "stream-one"};

// Comparison is exact, so "TLS" is not a member of a list holding "tls".
template <size_t N>
bool isMember(const std::array<std::string_view, N>& list, std::string_view value) {
  for (auto member : list) {
    if (member == value) return true;
  }
  return false;
}

bool isXhttp(std::string_view network) {
  return network == "xhttp" || network == "splithttp";
}

bool isBlank(std::string_view text) {
  return UnicodeText::trimWhiteSpace(text).empty();
}

// Slashes inside the text stay: "/a/b/" becomes "a/b", and "///" becomes empty.
std::string trimmedOfSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<json> parsedObject(std::string_view text) {
  auto value = BoundedJson::parse(text);
  if (value && value->is_object()) return value;
  return std::nullopt;
}

}  // namespace

bool isSupportedTransport(std::string_view network) {
  return isMember(kTransports, network);
}

// The first failing check decides the error, with the XHTTP checks ahead of the security ones. An
// empty result means that none of them failed.
std::optional<ValidationError> validateTransportError(const ParsedVless& parsed) {
  using Kind = ValidationError::Kind;
  if (isXhttp(parsed.network)) {
    if (!isMember(kXhttpModes, parsed.xhttpMode)) {
      platform::systemLog("❌ [XrayConfig] Неподдерживаемый XHTTP mode=" + parsed.xhttpMode);
      return ValidationError::unsupportedMode(parsed.xhttpMode);
    }
    if (!UnicodeText::Characters(parsed.wsPath).isCharacter(0, '/')) {
      platform::systemLog("❌ [XrayConfig] XHTTP path должен начинаться с '/'");
      return ValidationError::of(Kind::invalidPath);
    }
    // The blank test must come first, because parseXhttpExtraJSON returns nullopt both for blank
    // text and for text it cannot read, and only the second is an error.
    if (!isBlank(parsed.xhttpExtra) && !parseXhttpExtraJSON(parsed.xhttpExtra)) {
      return ValidationError::of(Kind::invalidExtra);
    }
  }
  if (parsed.security == "reality" && (parsed.sni.empty() || parsed.pbk.empty())) {
    platform::systemLog("❌ [XrayConfig] Reality требует sni и pbk");
    return ValidationError::of(Kind::missingRealityParameters);
  }
  if (parsed.security == "tls" && parsed.sni.empty()) {
    platform::systemLog("❌ [XrayConfig] TLS требует sni");
    return ValidationError::of(Kind::missingTLSName);
  }
  if (!isMember(kSecurityLayers, parsed.security)) {
    platform::systemLog("❌ [XrayConfig] Неподдерживаемый security=" + parsed.security);
    return ValidationError::unsupportedSecurity(parsed.security);
  }
  return std::nullopt;
}

// Returns nullopt in one case only, an XHTTP extra that is not blank and yields no object.
std::optional<json> buildStreamSettings(const ParsedVless& parsed) {
  const std::string fingerprint = parsed.fp.empty() ? "chrome" : parsed.fp;
  // "splithttp" is written out as "xhttp", so the later branches must test parsed.network through
  // isXhttp and not this value.
  json settings = {
      {"network", parsed.network == "splithttp" ? "xhttp" : parsed.network},
      {"sockopt", {{"tcpKeepAliveIdle", 20}, {"tcpKeepAliveInterval", 10}}},
  };
  // Any security value other than "tls" or "reality", "none" included, leaves the "security" key
  // out.
  if (parsed.security == "tls") {
    settings["security"] = "tls";
    settings["tlsSettings"] = {{"serverName", parsed.sni},
                               {"fingerprint", fingerprint},
                               {"alpn", json::array({"h2", "http/1.1"})}};
  } else if (parsed.security == "reality") {
    settings["security"] = "reality";
    settings["realitySettings"] = {{"serverName", parsed.sni},
                                   {"fingerprint", fingerprint},
                                   {"publicKey", parsed.pbk},
                                   {"shortId", parsed.sid},
                                   {"spiderX", parsed.spx.empty() ? "/" : parsed.spx}};
  }

  if (isXhttp(parsed.network)) {
    json xhttp = {{"path", parsed.wsPath}};
    if (!parsed.xhttpMode.empty()) xhttp["mode"] = parsed.xhttpMode;
    // The host is written only when it differs from parsed.host; the ws branch below writes it
    // whenever it is set.
    if (!parsed.wsHost.empty() && parsed.wsHost != parsed.host) xhttp["host"] = parsed.wsHost;
    if (!isBlank(parsed.xhttpExtra)) {
      auto extra = parseXhttpExtraJSON(parsed.xhttpExtra);
      if (!extra) {
        platform::systemLog("❌ [XrayConfig] Некорректный JSON в VLESS extra");
        return std::nullopt;
      }
      if (!extra->empty()) xhttp["extra"] = std::move(*extra);
    }
    settings["xhttpSettings"] = std::move(xhttp);
  } else if (parsed.network == "tcp") {
    settings["tcpSettings"] = {{"header", {{"type", "none"}}}};
  } else if (parsed.network == "ws") {
    json ws = {{"path", parsed.wsPath}};
    if (!parsed.wsHost.empty()) ws["headers"] = {{"Host", parsed.wsHost}};
    settings["wsSettings"] = std::move(ws);
  } else if (parsed.network == "grpc") {
    // Without a service name the path serves as one, stripped of its outer slashes: "/svc/" gives
    // "svc".
    settings["grpcSettings"] = {
        {"serviceName",
         parsed.serviceName.empty() ? trimmedOfSlashes(parsed.wsPath) : parsed.serviceName},
        {"multiMode", false}};
  }
  return settings;
}

std::optional<json> parseXhttpExtraJSON(std::string_view text) {
  const std::string_view trimmed = UnicodeText::trimWhiteSpace(text);
  if (trimmed.empty()) return std::nullopt;

  // The text itself, then up to three further percent-decodings of it.
  std::vector<std::string> candidates = {std::string(trimmed)};
  // Decoding stops early once it fails or changes nothing. "%257B%257D" gives "%7B%7D", then "{}",
  // and the next pass leaves "{}" as it is, so three candidates remain.
  while (candidates.size() < 4) {
    auto decoded = UnicodeText::percentDecoded(candidates.back());
    if (!decoded || *decoded == candidates.back()) break;
    candidates.push_back(std::move(*decoded));
  }

  // The least decoded candidate is tried first, so an object that already parses keeps the percent
  // escapes in its values: {"path":"/a%2Fb"} is returned with %2F intact. Valid JSON of another
  // kind, such as a number, moves on to the next candidate.
  for (const auto& candidate : candidates) {
    auto value = BoundedJson::parse(candidate);
    if (!value) continue;
    if (value->is_object()) return value;
    // A JSON string holding the object's text.
    if (value->is_string()) {
      // Only one layer of quoting is removed; a string that holds another string is not unwrapped
      // again.
      if (auto inner = parsedObject(value->get_ref<const std::string&>())) return inner;
    }
  }
  return std::nullopt;
}

}  // namespace XrayConfigBuilder
