// The section checks and shared checks behind HostXrayConfigPolicy::sanitize(), for the policy's
// own files and its tests. Unlike sanitize(), every check here reports a refusal by throwing
// HostXrayConfigPolicy::Rejection. An absent value is passed as nullptr.
//
// Stateless and safe on any thread. Recursion is bounded by the walks' depth limits, never by the
// input; the dotted paths in messages are built only when a refusal needs them.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "HostXrayConfigPolicy.h"

namespace HostXrayConfigPolicy {

using Json = nlohmann::json;
using Keys = std::span<const std::string_view>;
using TagSet = std::set<std::string, std::less<>>;

inline constexpr std::array<std::string_view, 2> kLoopback = {"127.0.0.1", "::1"};
inline constexpr int kMaxScalarTreeDepth = 5;
inline constexpr int kMaxForbiddenKeyScanDepth = 31;
inline constexpr std::int64_t kIntegerMagnitudeLimit = 1'000'000'000;
inline constexpr std::size_t kMaxEndpoints = 8;  // inbounds, and separately outbounds
inline constexpr std::size_t kMaxDnsServers = 4;
inline constexpr std::size_t kMaxRoutingRules = 5'000;
inline constexpr std::size_t kMaxMatcherCharacters = 4'096;

[[noreturn]] void reject(std::string reason);

// Shared checks.
const Json* member(const Json& object, std::string_view key);
bool contains(Keys keys, std::string_view key);
void requireKeys(const Json& object, Keys allowed, std::string_view what);
// An object tree whose leaves are numbers or booleans, down to depth 5.
void requireScalarTree(const Json& value, std::string_view path, int depth);
// No key at any depth (down to 31) contains a forbidden word; string values are not examined.
void scanForbiddenKeys(const Json& value, std::string_view path, int depth);
// Whether the key contains file, certificate, keylog, sockopt, dialerproxy, unix or abstract,
// compared under full Unicode case folding the way the platform's case-insensitive regular
// expressions compare: "ſockopt" (long s) and "\u212Aeylog" (Kelvin sign) match; a match must
// start and end on whole characters of the key, so "\uFB03le" ("ffi" ligature + "le") does not.
bool containsForbiddenWord(std::string_view key);
// An integral number below 1,000,000,000 in magnitude, whichever way it is stored; never throws.
std::optional<std::int64_t> integer(const Json* value);
// The array itself when every element is a string, nullptr when absent; otherwise refuses with
// "invalid " + what.
const Json* stringList(const Json* value, std::string_view what);
bool isBoolean(const Json* value);
bool isStringIn(const Json* value, Keys members);

// Section checks, in the order sanitize() calls them.
struct InboundTags {
  TagSet all;
  TagSet api;  // dokodemo-door inbounds: the only ones that may feed the "api" outbound
};
// Inbounds are never rewritten, so the array stays where it is.
InboundTags sanitizeInbounds(const Json* value);
// Rewrites the settings of freedom and blackhole outbounds in place; returns the outbound tags.
TagSet sanitizeOutbounds(Json* value);
// The routing object is kept unchanged once it passes.
void sanitizeRouting(const Json& value, const TagSet& inboundTags, const TagSet& apiInboundTags,
                     const TagSet& outboundTags);
// A new dns object holding only the accepted servers and the query strategy.
Json sanitizeDns(const Json& value);
void checkSniffing(const Json& value);

}  // namespace HostXrayConfigPolicy
