// Small readers over nlohmann::json values that keep numbers and booleans apart and accept an
// integer written as a float with an integral value (1024.0), as configuration writers produce.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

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

inline std::string inQuotes(const std::string& text) {
  return "\"" + text + "\"";
}

}  // namespace engine::core
