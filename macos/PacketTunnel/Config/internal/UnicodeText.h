// Text helpers shared by the configuration code. All functions take and return UTF-8; the
// inputs are expected to be valid UTF-8 (see validUtf8). Positions are byte offsets, but
// "character" always means a user-perceived character (an extended grapheme cluster), so an ASCII
// delimiter followed by a combining mark is not that delimiter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace UnicodeText {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);
bool isValidUtf8(std::string_view bytes);

// White space and line breaks: tab, LF, VT, FF, CR, NEL, the space separators, U+2028, U+2029.
bool isWhiteSpaceOrLineBreak(char32_t scalar);
bool containsWhiteSpaceOrLineBreak(std::string_view text);
std::string_view trimWhiteSpace(std::string_view text);
// Trims the given scalars from both ends.
std::string_view trimScalars(std::string_view text, std::u32string_view scalars);

// Standard URI percent-decoding: each "%" must be followed by two hex digits, and the decoded
// bytes must be valid UTF-8; otherwise nothing. "+" stays "+".
std::optional<std::string> percentDecoded(std::string_view text);

// Full Unicode lower-casing, independent of locale.
std::string lowercased(std::string_view text);
std::string asciiLowercased(std::string_view text);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);
// Replaces every occurrence of `needle` (ASCII) ignoring ASCII case.
std::string replacingIgnoringAsciiCase(std::string_view text, std::string_view needle,
                                       std::string_view replacement);

// The user-perceived characters of one text.
class Characters {
 public:
  explicit Characters(std::string_view text);

  size_t count() const { return starts_.size(); }
  // Whether the character starting at byte `offset` is exactly the ASCII character `c`.
  bool isCharacter(size_t offset, char c) const;
  std::optional<size_t> first(char c) const;
  std::optional<size_t> last(char c) const;
  size_t countOf(char c) const;
  // Byte offsets of every character that is exactly `c`, in order.
  std::vector<size_t> offsetsOf(char c) const;

 private:
  std::string_view text_;
  std::vector<size_t> starts_;  // byte offset of each character, ascending
  std::vector<bool> isStart_;   // indexed by byte offset, one past the end included
};

}  // namespace UnicodeText
