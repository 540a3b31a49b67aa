// The JSON reader of the configuration code: strict JSON (any top-level value), UTF-8 only, and
// at most kMaxDepth levels of nesting, like the platform's own reader. The bound matters beyond
// parsing: copying, comparing and serialising a JSON value recurse once per level, so a document
// read here can be handled without risking the stack.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace BoundedJson {

inline constexpr size_t kMaxDepth = 512;

// The deepest nesting of arrays and objects in the text, counted without parsing it (strings
// and their escapes are skipped). For valid JSON this is the depth the parser would reach.
size_t nestingDepth(std::string_view text);

// The parsed value, or nothing when the text is not JSON or nests deeper than kMaxDepth.
std::optional<nlohmann::json> parse(std::string_view text);

// Compact serialisation; nothing when the value holds text that is not valid UTF-8.
std::optional<std::string> serialize(const nlohmann::json& value);

}  // namespace BoundedJson
