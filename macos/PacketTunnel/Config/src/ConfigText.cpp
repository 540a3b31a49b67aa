/*
 * Passes validation, trimming, lower-casing and IPv4 requests straight on to UnicodeText and
 * IPv4Text, keeping no state; trimmed views still point into the caller's text, and resolveIPv4
 * blocks during the lookup.
 */
#include "ConfigText.h"

#include "IPv4Text.h"
#include "UnicodeText.h"

namespace ConfigText {

std::string_view trimWhiteSpace(std::string_view text) {
  return UnicodeText::trimWhiteSpace(text);
}
bool isValidUtf8(std::string_view bytes) {
  return UnicodeText::isValidUtf8(bytes);
}
std::string lowercased(std::string_view text) {
  return UnicodeText::lowercased(text);
}
bool isIPv4Literal(std::string_view text) {
  return IPv4Text::isLiteral(text);
}
std::vector<std::string> resolveIPv4(const std::string& hostname) {
  return IPv4Text::resolve(hostname);
}

}  // namespace ConfigText
