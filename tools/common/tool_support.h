// What both command-line tools share: the version, reading a file or standard input with the
// system's reason on failure, one share link from an argument or standard input, listen addresses
// for the local proxy, and the user-id check the engine applies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "XrayConfigBuilder.h"

namespace vantorq_tools {

extern const char* const kVersion;

// The contents, or the reason they could not be read ("No such file or directory", "is a
// directory", "is larger than 16777216 bytes").
struct ReadOutcome {
  std::optional<std::string> text;
  std::string failure;
};
inline constexpr std::size_t kMaxInputBytes = 16 * 1024 * 1024;
// "-" reads standard input. At most `limit` bytes are read: a larger input is refused.
ReadOutcome readInput(const std::string& pathOrDash, std::size_t limit = kMaxInputBytes);
// "standard input" for "-", else the path.
std::string inputName(const std::string& pathOrDash);

// The link an argument stands for: the text itself, or standard input when it is "-". Surrounding
// white space (a trailing line break) is dropped. More than one line of text is refused with
// "one link expected"; so is an empty one.
struct LinkOutcome {
  std::optional<std::string> link;
  std::string failure;
};
LinkOutcome readLink(const std::string& argument);

// "127.0.0.1:1080", "[::1]:1080", "0.0.0.0:1080": an IP literal and a port from 1 to 65535.
std::optional<XrayConfigBuilder::ListenAddress> parseListenAddress(std::string_view text);

// The engine's refusal of the link's user id ("id \"x\" is not a valid user id"), or nothing
// when the engine accepts it or the link does not parse.
std::optional<std::string> userIdRefusal(std::string_view link);

// Builds the document for a link in the given mode, or says why not: the tunnel's own failure text,
// then (with `explain`) which rule of the link failed, or the engine's refusal of the user id.
struct BuiltDocument {
  std::optional<std::string> document;
  std::string failure;
};
BuiltDocument buildDocument(std::string_view link, XrayConfigBuilder::BuildMode mode, bool explain);

}  // namespace vantorq_tools
