/*
 * Validates, repairs, trims and searches UTF-8 text with a hand-written decoder, and turns to ICU
 * for lower-casing beyond ASCII and for grapheme boundaries. The scans advance by the length
 * decodeScalar returns and treat 0 as invalid bytes, which each caller handles in its own way:
 * refuse, replace or stop. Characters finds the boundaries once in its constructor, and its
 * queries just read them. It keeps a view of the text, and the trim functions return views into
 * theirs, so the caller's bytes must outlive both.
 */
#include "UnicodeText.h"

#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace UnicodeText {
namespace {

// Decodes one scalar of valid UTF-8 at `pos`; returns its length in bytes, or 0 when the bytes
// there are not valid UTF-8.
size_t decodeScalar(std::string_view text, size_t pos, char32_t& scalar) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  size_t length;
  char32_t minimum;
  // Leads 0xC0 and 0xC1 could start only overlong forms, 0xF5 and above would pass U+10FFFF, and
  // 0x80 to 0xBF are continuation bytes; all of these end in the last branch.
  if (lead < 0x80) {
    scalar = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, scalar = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, scalar = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, scalar = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    scalar = (scalar << 6) | (byte(pos + i) & 0x3F);
  }
  // The minimum catches overlong forms the lead byte cannot reveal: E0 80 80 yields 0, below
  // 0x800. ED A0 80 yields the surrogate 0xD800 and is refused too.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
  return length;
}

// The scalar that ends just before `end` in valid UTF-8.
size_t decodeScalarBefore(std::string_view text, size_t end, char32_t& scalar) {
  // Needs `end` above 0, or the subtraction wraps; the loop in trimWhere ensures it with end >
  // begin.
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const size_t length = decodeScalar(text, start, scalar);
  // The scalar must reach exactly to `end`. For 'A' followed by a stray 0x80, the walk back lands
  // on 'A' with length 1 but a distance of 2, so the result is 0.
  return length == end - start ? length : 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Opening a break iterator loads its rules; one per thread is kept.
UBreakIterator* characterBreakIterator() {
  // The iterator holds the current text and position, so threads must not share it. The
  // initializer runs once per thread, so a failed open leaves null for that thread's lifetime and
  // Characters uses its fallback.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* opened = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(U_SUCCESS(status) ? opened
                                                                                  : nullptr);
  }();
  return iterator.get();
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  char32_t scalar;
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t length = decodeScalar(bytes, pos, scalar);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string validUtf8(std::string_view bytes) {
  std::string repaired;
  repaired.reserve(bytes.size());
  char32_t scalar;
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t length = decodeScalar(bytes, pos, scalar);
    if (length == 0) {
      repaired += "\xEF\xBF\xBD";
      // Skipping one byte rather than the announced length keeps what follows: E2 82 'A' becomes
      // two U+FFFD and then 'A'.
      ++pos;
    } else {
      repaired.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return repaired;
}

bool isWhiteSpaceOrLineBreak(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool containsWhiteSpaceOrLineBreak(std::string_view text) {
  char32_t scalar;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = decodeScalar(text, pos, scalar);
    if (length == 0) return false;
    if (isWhiteSpaceOrLineBreak(scalar)) return true;
    pos += length;
  }
  return false;
}

namespace {

template <typename Predicate>
std::string_view trimWhere(std::string_view text, Predicate shouldTrim) {
  char32_t scalar;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t length = decodeScalar(text, begin, scalar);
    if (length == 0 || !shouldTrim(scalar)) break;
    begin += length;
  }
  size_t end = text.size();
  // Stopping at `begin` instead of 0 makes a text that is trimmed entirely come out as an empty
  // view.
  while (end > begin) {
    const size_t length = decodeScalarBefore(text, end, scalar);
    if (length == 0 || !shouldTrim(scalar)) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  return trimWhere(text, isWhiteSpaceOrLineBreak);
}

std::string_view trimScalars(std::string_view text, std::u32string_view scalars) {
  return trimWhere(text, [&](char32_t c) { return scalars.find(c) != std::u32string_view::npos; });
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must exist before they are read: "%4" has size 2 and fails at i = 0, while "%41"
    // passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the whole result because one scalar may span several escapes: "%C3%A9" is valid,
  // although neither byte is on its own.
  if (!isValidUtf8(decoded)) return std::nullopt;
  return decoded;
}

std::string lowercased(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return asciiLowercased(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string lowered;
  unicode.toLower(icu::Locale::getRoot()).toUTF8String(lowered);
  return lowered;
}

std::string asciiLowercased(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = asciiLower(c);
  return lowered;
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

std::string replacingIgnoringAsciiCase(std::string_view text, std::string_view needle,
                                       std::string_view replacement) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // An empty needle matches everywhere and would keep `i` from advancing, so it is treated as no
    // match. Inserted replacements are not searched again.
    if (!needle.empty() && startsWithIgnoringAsciiCase(text.substr(i), needle)) {
      result += replacement;
      i += needle.size();
    } else {
      result += text[i++];
    }
  }
  return result;
}

// The extra slot in isStart_ lets isCharacter read offset + 1 even for the last byte.
Characters::Characters(std::string_view text) : text_(text), isStart_(text.size() + 1, false) {
  isStart_[text.size()] = true;
  UBreakIterator* iterator = characterBreakIterator();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (iterator != nullptr && U_SUCCESS(status)) {
    // A failure here is left in `status`, which the next test reads to choose the fallback.
    ubrk_setUText(iterator, utext, &status);
  }
  if (iterator != nullptr && U_SUCCESS(status)) {
    for (int32_t boundary = ubrk_first(iterator); boundary != UBRK_DONE;
         boundary = ubrk_next(iterator)) {
      // The final boundary equals the text size and starts no character; its slot is already set.
      // Empty text therefore has no characters.
      if (static_cast<size_t>(boundary) < text.size()) {
        starts_.push_back(static_cast<size_t>(boundary));
        isStart_[static_cast<size_t>(boundary)] = true;
      }
    }
  } else {
    // Without the break rules every scalar counts as a character.
    char32_t scalar;
    for (size_t pos = 0; pos < text.size();) {
      starts_.push_back(pos);
      isStart_[pos] = true;
      const size_t length = decodeScalar(text, pos, scalar);
      pos += length == 0 ? 1 : length;
    }
  }
  utext_close(utext);
}

bool Characters::isCharacter(size_t offset, char c) const {
  // An ASCII character is one byte, so it stands alone only if the next byte starts another
  // character. With "," followed by U+0301 the next boundary is 3, not 1, and offset 0 is no
  // match.
  return offset < text_.size() && text_[offset] == c && isStart_[offset] && isStart_[offset + 1];
}

std::optional<size_t> Characters::first(char c) const {
  for (size_t start : starts_) {
    if (isCharacter(start, c)) return start;
  }
  return std::nullopt;
}

std::optional<size_t> Characters::last(char c) const {
  for (auto it = starts_.rbegin(); it != starts_.rend(); ++it) {
    if (isCharacter(*it, c)) return *it;
  }
  return std::nullopt;
}

size_t Characters::countOf(char c) const {
  return offsetsOf(c).size();
}

std::vector<size_t> Characters::offsetsOf(char c) const {
  std::vector<size_t> offsets;
  for (size_t start : starts_) {
    if (isCharacter(start, c)) offsets.push_back(start);
  }
  return offsets;
}

}  // namespace UnicodeText
