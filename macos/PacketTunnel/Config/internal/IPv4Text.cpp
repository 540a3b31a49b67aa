/*
 * Tests dotted IPv4 text in a single forward scan, and reduces a resolver answer to distinct,
 * non-empty addresses in the order they arrive.
 */
#include "IPv4Text.h"

#include <algorithm>

#include "platform/resolver.h"

namespace IPv4Text {

bool isLiteral(std::string_view text) {
  int groups = 0;
  size_t pos = 0;
  while (true) {
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos, ++digits;
    if (digits < 1 || digits > 3) return false;
    ++groups;
    // The end is accepted right after a digit group: "1.2.3." loops once more and fails with zero
    // digits.
    if (pos == text.size()) return groups == 4;
    if (text[pos] != '.' || groups == 4) return false;
    ++pos;
  }
}

std::vector<std::string> resolve(const std::string& hostname) {
  std::vector<std::string> unique;
  for (auto& address : platform::resolveIPv4Addresses(hostname)) {
    if (address.empty()) continue;
    if (std::find(unique.begin(), unique.end(), address) == unique.end()) {
      unique.push_back(std::move(address));
    }
  }
  return unique;
}

}  // namespace IPv4Text
