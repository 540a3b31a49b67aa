// IPv4 address texts: the literal test and name resolution through the system resolver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace IPv4Text {

// Four dot-separated groups of one to three decimal digits, nothing around them. Group values are
// not limited to 255: 999.1.1.1 counts as a literal.
bool isLiteral(std::string_view text);

// One blocking lookup: every IPv4 address of the name as dotted text, without empty texts and
// duplicates, in no particular order. Empty when the lookup fails.
std::vector<std::string> resolve(const std::string& hostname);

}  // namespace IPv4Text
