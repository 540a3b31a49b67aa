#include "platform/shared_preferences.h"

#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/group_container.h"

namespace platform {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Leading white space, an optional sign, then digits: true when that integer is non-zero.
bool textStartsWithNonZeroInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool nonZero = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    if (text[i] != '0') nonZero = true;
  }
  return nonZero;
}

}  // namespace

std::optional<SharedPreferences> SharedPreferences::open(std::string_view groupIdentifier) {
  auto container = groupContainerPath(groupIdentifier);
  if (!container) return std::nullopt;
  std::ifstream file(*container / kFileName, std::ios::binary);
  if (!file) return SharedPreferences(nlohmann::json::object());
  std::stringstream contents;
  contents << file.rdbuf();
  return SharedPreferences(nlohmann::json::parse(contents.str(), nullptr, false));
}

SharedPreferences::SharedPreferences(nlohmann::json values) : values_(std::move(values)) {
  if (!values_.is_object()) values_ = nlohmann::json::object();
}

const nlohmann::json* SharedPreferences::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &*it;
}

bool SharedPreferences::contains(std::string_view key) const {
  return find(key) != nullptr;
}

std::optional<std::string> SharedPreferences::string(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool SharedPreferences::boolean(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0.0;
  if (value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (equalsIgnoringCase(text, "true") || equalsIgnoringCase(text, "yes")) return true;
    if (equalsIgnoringCase(text, "false") || equalsIgnoringCase(text, "no")) return false;
    return textStartsWithNonZeroInteger(text);
  }
  return false;
}

}  // namespace platform
