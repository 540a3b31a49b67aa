// Turns a pasted "vless://" share link into the one record of a server that the extension works
// from. Stateless and pure: safe from any thread, writes no log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VlessConfigConverter {

struct ParsedVless {
  std::string uuid;
  std::string host;  // IPv6 literals without brackets
  std::int64_t port = 443;
  std::string network;   // trimmed, lowercased, "raw" read as "tcp"
  std::string security;  // trimmed, lowercased
  std::string sni;
  std::string wsPath;  // path of whichever transport is chosen
  std::string wsHost;  // HTTP host of whichever transport is chosen
  std::string pbk;
  std::string sid;
  std::string spx;
  std::string fp;
  std::string flow;
  std::string xhttpMode;   // lowercased
  std::string xhttpExtra;  // JSON text, read by the builder
  std::string serviceName;
  std::string remark;

  bool operator==(const ParsedVless&) const = default;
};

// A complete record, or nothing when the link cannot be taken apart. Input that is not valid
// UTF-8 is read with each bad byte replaced by U+FFFD.
std::optional<ParsedVless> parseVlessURI(std::string_view text);

// Which rule of the link failed, in English for people at the command line ("the port \"0\" is
// not a number from 1 to 65535"); empty when the link parses. The tunnel itself reports only
// "malformed VLESS URI".
std::string parseFailureReason(std::string_view text);

}  // namespace VlessConfigConverter
