// The text rules of the configuration code that its callers must apply the same way: trimming a
// provider value, UTF-8 validity, lower-casing a host name for lookups, the IPv4 literal test and
// name resolution to IPv4 texts. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ConfigText {

// Leading and trailing white space and line breaks removed (Unicode's, not just ASCII's).
std::string_view trimWhiteSpace(std::string_view text);
bool isValidUtf8(std::string_view bytes);
// Full Unicode lower-casing, independent of locale.
std::string lowercased(std::string_view text);
// Four dot-separated groups of one to three decimal digits, nothing around them; group values are
// not limited to 255.
bool isIPv4Literal(std::string_view text);
// One blocking lookup: the name's IPv4 addresses as dotted texts, without duplicates, in no
// particular order. Empty when the lookup fails.
std::vector<std::string> resolveIPv4(const std::string& hostname);

}  // namespace ConfigText
