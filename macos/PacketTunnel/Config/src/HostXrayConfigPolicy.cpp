// The policy's frame: size and shape, the top-level keys, the order of the section checks, the
// fixed sections, and the checks that every section shares.
#include "HostXrayConfigPolicy.h"

#include <unicode/uchar.h>  // U_FOLD_CASE_DEFAULT
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "BoundedJson.h"
#include "HostXrayConfigPolicyChecks.h"
#include "UnicodeText.h"

namespace HostXrayConfigPolicy {

namespace {

// The host's "log", "api" and "stats" are tolerated here, but their contents are not examined,
// because sanitizeOrReject overwrites all three.
constexpr std::array<std::string_view, 8> kTopLevelKeys = {
    "log", "api", "stats", "policy", "inbounds", "outbounds", "routing", "dns"};

// Matched as substrings of the folded key, so "certificateFile" is refused. Entries must be
// lower-case ASCII, or they could not match.
constexpr std::array<std::string_view, 7> kForbiddenWords = {
    "file", "certificate", "keylog", "sockopt", "dialerproxy", "unix", "abstract"};

// A dotted path that is only spelled out when a refusal names it: building "path.key" for every
// member would cost the length of the path per member, which a hostile document can make large.
class LazyPath {
 public:
  // Holds views only: the base and every pushed key must outlive their use. The scans push keys of
  // the tree they walk and leave that tree unchanged.
  explicit LazyPath(std::string_view base) : base_(base) {}
  void push(std::string_view key) { keys_.push_back(key); }
  void pop() { keys_.pop_back(); }
  std::string text() const {
    std::string path(base_);
    for (std::string_view key : keys_) {
      path += '.';
      path += key;
    }
    return path;
  }

 private:
  std::string_view base_;
  std::vector<std::string_view> keys_;
};

// Objects are descended into; arrays, strings and null all end in the refusal. With base "policy",
// {"a":{"b":"x"}} is refused as "policy.a.b". A refusal throws past the pop, which is harmless
// because the path is discarded with the call.
void scalarTree(const Json& value, LazyPath& path, int depth) {
  if (depth > kMaxScalarTreeDepth) reject(path.text() + ": nesting too deep");
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      path.push(it.key());
      scalarTree(it.value(), path, depth + 1);
      path.pop();
    }
  } else if (!value.is_number() && !value.is_boolean()) {
    reject(path.text() + ": only numbers and booleans allowed");
  }
}

void forbiddenKeys(const Json& value, LazyPath& path, int depth) {
  if (depth > kMaxForbiddenKeyScanDepth) reject(path.text() + ": nesting too deep");
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      path.push(it.key());
      if (containsForbiddenWord(it.key())) reject(path.text() + " not allowed");
      forbiddenKeys(it.value(), path, depth + 1);
      path.pop();
    }
  } else if (value.is_array()) {
    // Array elements add depth but no path part: with base "t", {"a":[{"file":1}]} is reported as
    // "t.a.file".
    for (const Json& element : value) forbiddenKeys(element, path, depth + 1);
  }
}

// Appends the full case folding of one scalar (at most three scalars).
void appendFolded(UChar32 scalar, std::u32string& folded) {
  if (scalar < 0x80) {
    folded += static_cast<char32_t>(scalar >= 'A' && scalar <= 'Z' ? scalar + ('a' - 'A') : scalar);
    return;
  }
  UChar source[2];
  int32_t sourceLength = 0;
  // The macro does not check its input, so the scalar must be a valid code point; the caller
  // replaces ill-formed bytes with U+FFFD first. Three folded scalars need at most six UTF-16
  // units, so the target of eight suffices.
  U16_APPEND_UNSAFE(source, sourceLength, scalar);
  UChar target[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t targetLength =
      u_strFoldCase(target, 8, source, sourceLength, U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) {
    folded += static_cast<char32_t>(scalar);
    return;
  }
  for (int32_t i = 0; i < targetLength;) {
    UChar32 unit;
    // Surrogate pairs are joined again so that one position in `folded` is one scalar, which the
    // comparison with the words relies on.
    U16_NEXT(target, i, targetLength, unit);
    folded += static_cast<char32_t>(unit);
  }
}

Json fixedLog() {
  return {{"loglevel", "warning"}, {"access", "none"}};
}
Json fixedApi() {
  return {{"tag", "api"}, {"services", Json::array({"StatsService"})}};
}

std::string sanitizeOrReject(std::string_view config) {
  // Checked before parsing, so the cost of building the tree is bounded by the size limit.
  if (config.size() > kMaxConfigBytes) reject("config too large");
  auto parsed = BoundedJson::parse(config);
  if (!parsed || !parsed->is_object()) reject("config is not a JSON object");
  // Moved, not copied: the result is built in the parsed tree itself.
  Json result = std::move(*parsed);
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (!contains(kTopLevelKeys, it.key())) reject("unsupported top-level key " + it.key());
  }

  // Inbounds and outbounds come before routing because their tags are handed to its check. A
  // missing section arrives as null and is refused there.
  const InboundTags inboundTags = sanitizeInbounds(member(result, "inbounds"));
  // Looked up with find because this section and dns are changed in place, while member gives
  // read-only access.
  auto outbounds = result.find("outbounds");
  const TagSet outboundTags = sanitizeOutbounds(outbounds == result.end() ? nullptr : &*outbounds);
  if (const Json* routing = member(result, "routing")) {
    sanitizeRouting(*routing, inboundTags.all, inboundTags.api, outboundTags);
  }
  if (auto dns = result.find("dns"); dns != result.end()) *dns = sanitizeDns(*dns);
  if (const Json* policy = member(result, "policy")) requireScalarTree(*policy, "policy", 0);

  // Assigned last and unconditionally, so these sections are the same whatever the host sent and
  // exist even when it sent none.
  result["log"] = fixedLog();
  result["api"] = fixedApi();
  result["stats"] = Json::object();
  auto text = BoundedJson::serialize(result);
  if (!text) reject("cannot serialize config");
  return std::move(*text);
}

}  // namespace

// Rejection is the one exception turned into a result; others, such as a failed allocation, pass
// through to the caller.
Result sanitize(std::string_view config) {
  try {
    return Result::accepted(sanitizeOrReject(config));
  } catch (Rejection& rejection) {
    return Result::rejected(std::move(rejection));
  }
}

// Does not return, so code after a failed check may use the checked pointer or optional without an
// else branch.
void reject(std::string reason) {
  throw Rejection{std::move(reason)};
}

// Null means that the key is absent or the value is no object. A key present with JSON null gives
// a non-null pointer, so optional fields set to null still reach their type checks.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool contains(Keys keys, std::string_view key) {
  for (std::string_view allowed : keys) {
    if (allowed == key) return true;
  }
  return false;
}

void requireKeys(const Json& object, Keys allowed, std::string_view what) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!contains(allowed, it.key())) {
      reject(std::string(what) + ": unsupported field " + it.key());
    }
  }
}

void requireScalarTree(const Json& value, std::string_view path, int depth) {
  LazyPath lazyPath(path);
  scalarTree(value, lazyPath, depth);
}

void scanForbiddenKeys(const Json& value, std::string_view path, int depth) {
  LazyPath lazyPath(path);
  forbiddenKeys(value, lazyPath, depth);
}

bool containsForbiddenWord(std::string_view key) {
  const bool ascii = std::all_of(key.begin(), key.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII folds one character to one character, so a plain substring search gives the same answer
  // as the scalar-by-scalar match below.
  if (ascii) {
    const std::string lowered = UnicodeText::asciiLowercased(key);
    return std::any_of(kForbiddenWords.begin(), kForbiddenWords.end(), [&](std::string_view word) {
      return lowered.find(word) != std::string::npos;
    });
  }
  // Keys come from documents of at most kMaxConfigBytes, well inside ICU's 32-bit offsets.
  if (key.size() > static_cast<size_t>(INT32_MAX)) return true;
  std::u32string folded;
  std::vector<bool> startsScalar;  // by position in `folded`, one past the end included
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  const auto length = static_cast<int32_t>(key.size());
  for (int32_t i = 0; i < length;) {
    UChar32 scalar;
    U8_NEXT(bytes, i, length, scalar);
    if (scalar < 0) scalar = 0xFFFD;
    // Marks where each source scalar's folding begins; the resize fills the positions inside
    // longer foldings with false. U+FB01 followed by "le" folds to "file" with marks at 0, 2, 3
    // and the end 4, so it is caught.
    startsScalar.resize(folded.size() + 1, false);
    startsScalar[folded.size()] = true;
    appendFolded(scalar, folded);
  }
  startsScalar.resize(folded.size() + 1, false);
  startsScalar[folded.size()] = true;
  // Like the platform's matcher, a word must cover whole foldings of the key's scalars.
  for (size_t start = 0; start < folded.size(); ++start) {
    // A match may not begin inside a folding: U+FB00 followed by "ile" folds to "ffile", where
    // position 1 is unmarked.
    if (!startsScalar[start]) continue;
    for (std::string_view word : kForbiddenWords) {
      const size_t end = start + word.size();
      if (end > folded.size() || !startsScalar[end]) continue;
      if (std::equal(word.begin(), word.end(), folded.begin() + static_cast<ptrdiff_t>(start),
                     [](char a, char32_t b) { return static_cast<char32_t>(a) == b; })) {
        return true;
      }
    }
  }
  return false;
}

// Accepts any JSON number with an exact integer value inside the limit, which is exclusive on both
// sides: 1500 and 1500.0 give 1500, while 1500.5, "1500" and true give nothing.
std::optional<std::int64_t> integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case Json::value_t::number_integer: {
      const auto number = value->get<std::int64_t>();
      if (number <= -kIntegerMagnitudeLimit || number >= kIntegerMagnitudeLimit) {
        return std::nullopt;
      }
      return number;
    }
    case Json::value_t::number_unsigned: {
      const auto number = value->get<std::uint64_t>();
      // Compared while still unsigned, since a value above the int64_t range would turn negative
      // in the cast.
      if (number >= static_cast<std::uint64_t>(kIntegerMagnitudeLimit)) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      const auto number = value->get<double>();
      if (!std::isfinite(number)) return std::nullopt;
      const double rounded = std::round(number);  // half away from zero
      if (rounded != number) return std::nullopt;
      // Must precede the cast: converting a double outside the int64_t range is undefined
      // behaviour.
      if (std::fabs(rounded) >= static_cast<double>(kIntegerMagnitudeLimit)) return std::nullopt;
      return static_cast<std::int64_t>(rounded);
    }
    default:
      return std::nullopt;
  }
}

// An absent list gives null and is no error, so callers must test the result before iterating. An
// empty array passes.
const Json* stringList(const Json* value, std::string_view what) {
  if (value == nullptr) return nullptr;
  if (!value->is_array()) reject("invalid " + std::string(what));
  for (const Json& element : *value) {
    if (!element.is_string()) reject("invalid " + std::string(what));
  }
  return value;
}

bool isBoolean(const Json* value) {
  return value != nullptr && value->is_boolean();
}

bool isStringIn(const Json* value, Keys members) {
  return value != nullptr && value->is_string() &&
         contains(members, value->get_ref<const std::string&>());
}

}  // namespace HostXrayConfigPolicy
