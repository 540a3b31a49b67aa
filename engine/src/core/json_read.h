// Small readers over nlohmann::json values that keep numbers and booleans apart and accept an
// integer written as a float with an integral value (1024.0), as configuration writers produce.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace engine::core {

inline std::optional<int64_t> integerOf(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<uint64_t>();
    if (unsignedValue > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(unsignedValue);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 1e15) {
      return std::nullopt;
    }
    return static_cast<int64_t>(number);
  }
  return std::nullopt;  // booleans, strings, null, arrays and objects are no numbers
}

// Refusals quote what they refuse, but never more than this much of it: a 10 MB value must not
// become a 10 MB error line.
inline constexpr std::size_t kQuotedBytes = 64;

// The text cut to kQuotedBytes (at a UTF-8 character boundary), with "..." when cut.
inline std::string boundedText(std::string_view text) {
  if (text.size() <= kQuotedBytes) return std::string(text);
  std::size_t end = kQuotedBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

inline std::string inQuotes(std::string_view text) {
  return "\"" + boundedText(text) + "\"";
}

// A JSON value as a refusal quotes it: its compact text, cut like boundedText(). Values come
// from a parse whose depth is bounded, so writing one out never exhausts the stack.
inline std::string quotedValue(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kQuotedBytes) return inQuotes(text);
  }
  return boundedText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace engine::core
