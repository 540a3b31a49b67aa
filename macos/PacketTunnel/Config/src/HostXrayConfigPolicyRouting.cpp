// The dns and routing sections and the sniffing object of an inbound: plain IPv4 resolvers only,
// field rules whose references resolve to the configuration's own tags and whose matchers cannot
// load external rule files, and the known sniffers.
#include <algorithm>

#include "HostXrayConfigPolicyChecks.h"
#include "IPv4Text.h"
#include "UnicodeText.h"

namespace HostXrayConfigPolicy {

namespace {

constexpr std::array<std::string_view, 2> kDnsKeys = {"servers", "queryStrategy"};
constexpr std::array<std::string_view, 3> kDnsQueryStrategies = {"UseIP", "UseIPv4", "UseIPv6"};
constexpr std::array<std::string_view, 2> kRoutingKeys = {"domainStrategy", "rules"};
constexpr std::array<std::string_view, 3> kDomainStrategies = {"AsIs", "IPIfNonMatch",
                                                               "IPOnDemand"};
constexpr std::array<std::string_view, 11> kRuleKeys = {
    "type",    "inboundTag", "outboundTag", "domain",     "ip",     "port",
    "network", "protocol",   "source",      "sourcePort", "ruleTag"};
constexpr std::array<std::string_view, 4> kMatcherKeys = {"domain", "ip", "source", "protocol"};
constexpr std::array<std::string_view, 4> kScalarRuleKeys = {"port", "sourcePort", "network",
                                                             "ruleTag"};
constexpr std::array<std::string_view, 4> kSniffingKeys = {"enabled", "destOverride", "routeOnly",
                                                           "metadataOnly"};
constexpr std::array<std::string_view, 4> kSniffingOverrides = {"http", "tls", "quic", "fakedns"};
constexpr std::array<std::string_view, 3> kSniffingFlagKeys = {"enabled", "routeOnly",
                                                               "metadataOnly"};
// The engine's statistics endpoint, declared by the fixed "api" section; not an outbound.
constexpr std::string_view kApiOutboundTag = "api";

// "ext:" and "ext-" entries make the engine load rule files from disk. The prefix is compared
// byte by byte ignoring ASCII case (no other scalar lower-cases to these letters), so a combining
// mark after the colon does not hide it from the engine, which reads bytes too.
bool isAllowedMatcherEntry(std::string_view entry) {
  if (UnicodeText::startsWithIgnoringAsciiCase(entry, "ext:") ||
      UnicodeText::startsWithIgnoringAsciiCase(entry, "ext-")) {
    return false;
  }
  if (entry.find('\0') != std::string_view::npos) return false;
  // A character is at least one byte, so only long texts need counting.
  if (entry.size() <= kMaxMatcherCharacters) return true;
  return UnicodeText::Characters(entry).count() <= kMaxMatcherCharacters;
}

void checkRule(const Json& rule, const TagSet& inboundTags, const TagSet& apiInboundTags,
               const TagSet& outboundTags) {
  requireKeys(rule, kRuleKeys, "routing rule");
  if (const Json* type = member(rule, "type");
      type != nullptr && !(type->is_string() && type->get_ref<const std::string&>() == "field")) {
    reject("invalid rule type");
  }
  const Json* outboundValue = member(rule, "outboundTag");
  if (outboundValue == nullptr || !outboundValue->is_string()) reject("rule without outboundTag");
  const std::string& outboundTag = outboundValue->get_ref<const std::string&>();

  const Json* inboundList = stringList(member(rule, "inboundTag"), "inboundTag");
  if (inboundList != nullptr) {
    for (const Json& tag : *inboundList) {
      if (!inboundTags.contains(tag.get_ref<const std::string&>())) {
        reject("rule references unknown inbound");
      }
    }
  }
  // Judged by name even when some outbound is also tagged "api".
  if (outboundTag == kApiOutboundTag) {
    const bool fromApiInbounds =
        inboundList != nullptr && !inboundList->empty() &&
        std::all_of(inboundList->begin(), inboundList->end(), [&](const Json& tag) {
          return apiInboundTags.contains(tag.get_ref<const std::string&>());
        });
    if (!fromApiInbounds) reject("api outbound only from the stats inbound");
  } else if (!outboundTags.contains(outboundTag)) {
    reject("rule references unknown outbound " + outboundTag);
  }

  for (std::string_view key : kMatcherKeys) {
    const Json* list = stringList(member(rule, key), key);
    if (list == nullptr) continue;
    for (const Json& entry : *list) {
      if (!isAllowedMatcherEntry(entry.get_ref<const std::string&>())) {
        reject(std::string(key) + " matcher not allowed");
      }
    }
  }
  for (std::string_view key : kScalarRuleKeys) {
    const Json* value = member(rule, key);
    if (value != nullptr && !value->is_string() && !integer(value)) {
      reject("invalid rule " + std::string(key));
    }
  }
}

}  // namespace

Json sanitizeDns(const Json& value) {
  if (!value.is_object()) reject("dns must be an object");
  requireKeys(value, kDnsKeys, "dns");
  const Json* servers = member(value, "servers");
  if (servers == nullptr || !servers->is_array() || servers->empty() ||
      servers->size() > kMaxDnsServers) {
    reject("dns.servers must list 1-4 servers");
  }
  for (const Json& server : *servers) {
    if (!server.is_string() || !IPv4Text::isLiteral(server.get_ref<const std::string&>()) ||
        contains(kLoopback, server.get_ref<const std::string&>())) {
      reject("dns server must be a plain IPv4 literal");
    }
  }
  Json result = {{"servers", *servers}};
  if (const Json* strategy = member(value, "queryStrategy")) {
    if (!isStringIn(strategy, kDnsQueryStrategies)) reject("invalid dns.queryStrategy");
    result["queryStrategy"] = *strategy;
  }
  return result;
}

void sanitizeRouting(const Json& value, const TagSet& inboundTags, const TagSet& apiInboundTags,
                     const TagSet& outboundTags) {
  if (!value.is_object()) reject("invalid routing");
  requireKeys(value, kRoutingKeys, "routing");
  if (const Json* strategy = member(value, "domainStrategy");
      strategy != nullptr && !isStringIn(strategy, kDomainStrategies)) {
    reject("invalid domainStrategy");
  }
  const Json* rules = member(value, "rules");
  if (rules == nullptr) return;
  if (!rules->is_array() ||
      !std::all_of(rules->begin(), rules->end(), [](const Json& r) { return r.is_object(); })) {
    reject("invalid routing rules");
  }
  if (rules->size() > kMaxRoutingRules) reject("too many routing rules");
  for (const Json& rule : *rules) checkRule(rule, inboundTags, apiInboundTags, outboundTags);
}

void checkSniffing(const Json& value) {
  if (!value.is_object()) reject("invalid sniffing");
  requireKeys(value, kSniffingKeys, "sniffing");
  if (const Json* overrides = member(value, "destOverride")) {
    const bool known = overrides->is_array() &&
                       std::all_of(overrides->begin(), overrides->end(), [](const Json& entry) {
                         return isStringIn(&entry, kSniffingOverrides);
                       });
    if (!known) reject("invalid sniffing destOverride");
  }
  for (std::string_view key : kSniffingFlagKeys) {
    const Json* flag = member(value, key);
    if (flag != nullptr && !isBoolean(flag)) reject("invalid sniffing " + std::string(key));
  }
}

}  // namespace HostXrayConfigPolicy
