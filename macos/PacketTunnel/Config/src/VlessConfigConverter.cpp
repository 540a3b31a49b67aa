#include "VlessConfigConverter.h"

#include <charconv>
#include <map>

#include "UnicodeText.h"

namespace VlessConfigConverter {
namespace {

using UnicodeText::Characters;

constexpr std::string_view kScheme = "vless://";
constexpr std::string_view kDefaultRemark = "Vantorq VPN";

std::string decodedOrUnchanged(std::string_view text) {
  auto decoded = UnicodeText::percentDecoded(text);
  return decoded ? std::move(*decoded) : std::string(text);
}

// The pasted-text clean-up: white space, invisible characters, quotes, whole-text encoding and
// HTML-escaped ampersands.
std::string cleanedUp(std::string_view input) {
  std::string_view text = UnicodeText::trimWhiteSpace(input);
  text = UnicodeText::trimScalars(text, U"\uFEFF\u200B");
  {
    Characters characters(text);
    if (characters.count() >= 2) {
      const size_t last = text.size() - 1;
      for (char quote : {'"', '\''}) {
        if (characters.isCharacter(0, quote) && characters.isCharacter(last, quote)) {
          text = text.substr(1, last - 1);
          break;
        }
      }
    }
  }
  std::string result(text);
  if (!UnicodeText::startsWithIgnoringAsciiCase(result, kScheme)) {
    auto decoded = UnicodeText::percentDecoded(result);
    if (decoded && UnicodeText::startsWithIgnoringAsciiCase(*decoded, kScheme)) {
      result = std::move(*decoded);
    }
  }
  return UnicodeText::replacingIgnoringAsciiCase(result, "&amp;", "&");
}

std::optional<std::int64_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Like the platform's integer parser: one optional sign, then decimal digits only.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  if (value < 1 || value > 65535) return std::nullopt;
  return value;
}

// At most 32 bytes of the text, cut on a character boundary.
std::string shortened(std::string_view text) {
  if (text.size() <= 32) return std::string(text);
  size_t end = 32;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

struct HostAndPort {
  std::string host;
  std::int64_t port = 443;
};

// `why` receives the rule that failed, for people at the command line.
std::optional<HostAndPort> parseHostAndPort(std::string_view part, std::string& why) {
  // Trailing "/" are dropped; a path after the port stays and spoils the port.
  {
    // Boundaries inside a prefix that ends on a boundary are those of the whole text.
    Characters whole(part);
    size_t end = part.size();
    while (end > 0 && whole.isCharacter(end - 1, '/')) --end;
    part = part.substr(0, end);
  }
  Characters characters(part);
  HostAndPort result;
  std::optional<std::string_view> portText;
  if (characters.isCharacter(0, '[')) {
    auto close = characters.first(']');
    if (!close) {
      why = "the IPv6 address after \"[\" has no closing \"]\"";
      return std::nullopt;
    }
    result.host = std::string(part.substr(1, *close - 1));
    std::string_view after = part.substr(*close + 1);
    if (!after.empty()) {
      if (!characters.isCharacter(*close + 1, ':')) {
        why = "only \":PORT\" may follow the \"]\" of an IPv6 address";
        return std::nullopt;
      }
      portText = after.substr(1);
    }
  } else {
    auto colons = characters.offsetsOf(':');
    if (colons.size() >= 2) {
      why = "more than one \":\" in the server part: an IPv6 address must be in brackets";
      return std::nullopt;
    }
    if (colons.empty()) {
      result.host = std::string(part);
    } else {
      result.host = std::string(part.substr(0, colons.front()));
      portText = part.substr(colons.front() + 1);
    }
  }
  if (portText) {
    auto port = parsePort(*portText);
    if (!port) {
      why = "the port \"" + shortened(*portText) + "\" is not a number from 1 to 65535";
      return std::nullopt;
    }
    result.port = *port;
  }
  if (result.host.empty()) {
    why = "the server address after \"@\" is empty";
    return std::nullopt;
  }
  if (UnicodeText::containsWhiteSpaceOrLineBreak(result.host)) {
    why = "the server address contains white space or a line break";
    return std::nullopt;
  }
  return result;
}

std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query) {
  std::map<std::string, std::string, std::less<>> table;
  Characters characters(query);
  size_t pieceStart = 0;
  auto ampersands = characters.offsetsOf('&');
  ampersands.push_back(query.size());
  for (size_t end : ampersands) {
    std::string_view piece = query.substr(pieceStart, end - pieceStart);
    pieceStart = end + 1;
    if (piece.empty()) continue;
    auto equals = Characters(piece).first('=');
    if (!equals) {
      table[std::string(piece)] = "";
      continue;
    }
    std::string key = UnicodeText::lowercased(decodedOrUnchanged(piece.substr(0, *equals)));
    if (key.empty()) continue;
    table[std::move(key)] = decodedOrUnchanged(piece.substr(*equals + 1));
  }
  return table;
}

std::optional<ParsedVless> parseExplained(std::string_view input, std::string& why) {
  const std::string valid = UnicodeText::validUtf8(input);
  const std::string text = cleanedUp(valid);
  if (!UnicodeText::startsWithIgnoringAsciiCase(text, kScheme)) {
    why = "the link does not start with \"vless://\"";
    return std::nullopt;
  }

  std::string_view rest = std::string_view(text).substr(kScheme.size());
  ParsedVless parsed;
  if (auto hash = Characters(rest).last('#')) {
    auto remark = UnicodeText::percentDecoded(rest.substr(*hash + 1));
    parsed.remark = remark ? std::move(*remark) : std::string();
    rest = rest.substr(0, *hash);
  } else {
    parsed.remark = kDefaultRemark;
  }

  auto at = Characters(rest).first('@');
  if (!at) {
    why = "no \"@\" between the user id and the server";
    return std::nullopt;
  }
  parsed.uuid = decodedOrUnchanged(rest.substr(0, *at));
  if (parsed.uuid.empty()) {
    why = "the user id before \"@\" is empty";
    return std::nullopt;
  }

  std::string_view after = rest.substr(*at + 1);
  std::string_view hostAndPort = after;
  std::string_view query;
  if (auto question = Characters(after).first('?')) {
    hostAndPort = after.substr(0, *question);
    query = after.substr(*question + 1);
  }
  auto endpoint = parseHostAndPort(hostAndPort, why);
  if (!endpoint) return std::nullopt;
  parsed.host = std::move(endpoint->host);
  parsed.port = endpoint->port;

  const auto table = parseQuery(query);
  const auto value = [&](std::string_view key) -> const std::string* {
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
  };
  const auto valueOr = [&](std::string_view key, std::string_view fallback) {
    const std::string* found = value(key);
    return found ? *found : std::string(fallback);
  };

  parsed.network = UnicodeText::lowercased(UnicodeText::trimWhiteSpace(valueOr("type", "tcp")));
  if (parsed.network == "raw") parsed.network = "tcp";
  parsed.security =
      UnicodeText::lowercased(UnicodeText::trimWhiteSpace(valueOr("security", "none")));
  parsed.sni = valueOr("sni", parsed.host);
  parsed.wsPath = valueOr("path", "/");
  if (parsed.wsPath.empty()) parsed.wsPath = "/";
  parsed.wsHost = valueOr("host", parsed.host);
  parsed.pbk = valueOr("pbk", "");
  parsed.sid = valueOr("sid", "");
  parsed.spx = valueOr("spx", "/");
  parsed.fp = valueOr("fp", "chrome");
  parsed.flow = valueOr("flow", "");
  parsed.xhttpMode = UnicodeText::lowercased(valueOr("mode", ""));
  parsed.xhttpExtra = valueOr("extra", "");
  parsed.serviceName = valueOr("servicename", "");
  return parsed;
}

}  // namespace

std::optional<ParsedVless> parseVlessURI(std::string_view input) {
  std::string ignored;
  return parseExplained(input, ignored);
}

std::string parseFailureReason(std::string_view text) {
  std::string why;
  if (parseExplained(text, why)) return {};
  return why;
}

}  // namespace VlessConfigConverter
