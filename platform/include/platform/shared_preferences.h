// The application group's shared preferences, read-only. They are stored as one JSON object in
// the file "preferences.json" at the root of the group container; other members of the group may
// rewrite it at any time, so every open reads it afresh. A missing or unreadable file reads as
// an empty store.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class SharedPreferences {
 public:
  // Nothing when the group has no container.
  static std::optional<SharedPreferences> open(std::string_view groupIdentifier);
  // A store over the given values; for tests and tools.
  explicit SharedPreferences(nlohmann::json values);

  bool contains(std::string_view key) const;
  // The value when it is a string, nothing otherwise (no conversion).
  std::optional<std::string> string(std::string_view key) const;
  // The stored value as a boolean, with the store's conversions: booleans as they are; numbers
  // true when non-zero; texts "true"/"yes" (any case) true, "false"/"no" false, otherwise true
  // when they start with a non-zero integer; anything else (absent, null, lists, objects) false.
  bool boolean(std::string_view key) const;

  static constexpr const char* kFileName = "preferences.json";

 private:
  const nlohmann::json* find(std::string_view key) const;
  nlohmann::json values_;  // always an object
};

}  // namespace platform
