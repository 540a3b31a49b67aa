// The inbounds and outbounds sections: exactly one TUN inbound with the tunnel's own device,
// gateway and resolvers, at most one each of three loopback listeners, and VLESS, freedom or
// blackhole outbounds.
#include <algorithm>
#include <set>

#include "HostXrayConfigPolicyChecks.h"
#include "TunnelInterface.h"

namespace HostXrayConfigPolicy {

namespace {

// requireKeys refuses whatever these lists leave out, so a TUN inbound with "port" or "listen"
// fails.
constexpr std::array<std::string_view, 4> kTunInboundKeys = {"tag", "protocol", "settings",
                                                             "sniffing"};
constexpr std::array<std::string_view, 5> kTunSettingsKeys = {"name", "mtu", "gateway", "dns",
                                                              "userLevel"};
constexpr std::array<std::string_view, 6> kListenerInboundKeys = {"tag",    "protocol", "port",
                                                                  "listen", "settings", "sniffing"};
constexpr std::array<std::string_view, 2> kSocksSettingsKeys = {"udp", "auth"};
// With no key allowed, http settings may be present only as an empty object.
constexpr std::array<std::string_view, 0> kHttpSettingsKeys = {};
constexpr std::array<std::string_view, 1> kDokodemoSettingsKeys = {"address"};
constexpr std::array<std::string_view, 3> kListenerProtocols = {"socks", "http", "dokodemo-door"};
constexpr std::array<std::string_view, 4> kOutboundKeys = {"tag", "protocol", "settings",
                                                           "streamSettings"};
constexpr std::array<std::string_view, 3> kOutboundProtocols = {"vless", "freedom", "blackhole"};
// What the tunnel's own configuration writes into its TUN inbound; a host may restate these but
// not change them.
constexpr std::string_view kTunName = "xray0";
constexpr auto kTunDns = TunnelInterface::dnsServers;
constexpr std::array<std::string_view, 4> kFreedomDomainStrategies = {"AsIs", "UseIP", "UseIPv4",
                                                                      "UseIPv6"};
// Both ends of the MTU and port ranges are inclusive.
constexpr std::int64_t kMinTunMtu = 576;
constexpr std::int64_t kMaxTunMtu = 9000;
constexpr std::int64_t kMinListenerPort = 1024;
constexpr std::int64_t kMaxListenerPort = 65535;

bool isString(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool isNonEmptyString(const Json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// An array of 1 to kMaxEndpoints objects.
bool isEndpointList(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty() || value->size() > kMaxEndpoints) {
    return false;
  }
  return std::all_of(value->begin(), value->end(), [](const Json& e) { return e.is_object(); });
}

// The distinct string entries of a list, or nothing when an entry is no string or repeats.
std::optional<std::set<std::string_view>> distinctStrings(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::set<std::string_view> entries;
  for (const Json& entry : list) {
    if (!entry.is_string() || !entries.insert(entry.get_ref<const std::string&>()).second) {
      return std::nullopt;
    }
  }
  return entries;
}

// Settings and name are required; mtu, gateway, dns and userLevel may be absent, but once present
// must pass, and JSON null passes none of them.
void checkTunInbound(const Json& inbound) {
  requireKeys(inbound, kTunInboundKeys, "tun inbound");
  const Json* settings = member(inbound, "settings");
  if (settings == nullptr || !settings->is_object()) reject("tun settings missing");
  requireKeys(*settings, kTunSettingsKeys, "tun settings");

  const Json* name = member(*settings, "name");
  if (!isString(name, kTunName)) reject("tun name must be xray0");
  if (const Json* mtu = member(*settings, "mtu")) {
    const auto value = integer(mtu);
    if (!value || *value < kMinTunMtu || *value > kMaxTunMtu) reject("invalid tun mtu");
  }
  if (const Json* gateway = member(*settings, "gateway")) {
    const auto entries = distinctStrings(*gateway);
    const std::array<std::string, 2> ours = {TunnelInterface::ipv4Gateway(),
                                             TunnelInterface::ipv6Gateway()};
    // Distinct entries, equal size and containment together mean the same set in either order. One
    // gateway alone fails on size, and a repeated one has already failed in distinctStrings.
    const bool exact = entries && entries->size() == ours.size() &&
                       std::all_of(ours.begin(), ours.end(),
                                   [&](std::string_view g) { return entries->contains(g); });
    if (!exact) reject("tun gateway must be Vantorq's subnet");
  }
  if (const Json* dns = member(*settings, "dns")) {
    const auto entries = distinctStrings(*dns);
    // Unlike the gateway, a subset is enough: one known resolver passes, an empty list does not.
    const bool ours = entries && !entries->empty() && entries->size() <= kTunDns.size() &&
                      std::all_of(entries->begin(), entries->end(),
                                  [](std::string_view d) { return contains(kTunDns, d); });
    if (!ours) reject("tun dns must be Vantorq's resolvers");
  }
  if (const Json* userLevel = member(*settings, "userLevel")) {
    // An empty optional compares unequal to 0, so a string or 0.5 is refused just like 1.
    if (integer(userLevel) != 0) reject("invalid tun userLevel");
  }
}

// The protocol must already be one of kListenerProtocols, because the last branch takes whatever
// is neither socks nor http for dokodemo-door. The port and tag sets are shared by the calls for
// one document.
void checkListenerInbound(const Json& inbound, const std::string& protocol, const std::string& tag,
                          std::set<std::int64_t>& portsSeen, TagSet& apiTags) {
  requireKeys(inbound, kListenerInboundKeys, protocol + " inbound");
  // A missing "listen" fails as well, so the loopback address has to be spelled out.
  if (!isStringIn(member(inbound, "listen"), kLoopback)) {
    reject(protocol + " inbound must listen on loopback");
  }
  const auto port = integer(member(inbound, "port"));
  if (!port || *port < kMinListenerPort || *port > kMaxListenerPort ||
      !portsSeen.insert(*port).second) {
    reject("invalid or duplicate " + protocol + " port");
  }

  static const Json kNoSettings = Json::object();
  const Json* settings = member(inbound, "settings");
  // Missing settings are treated as empty, which suits socks and http; dokodemo-door still fails,
  // for want of an address. The object is static so that the pointer stays valid.
  if (settings == nullptr) settings = &kNoSettings;
  if (!settings->is_object()) reject("invalid " + protocol + " settings");

  if (protocol == "socks") {
    requireKeys(*settings, kSocksSettingsKeys, "socks settings");
    if (const Json* udp = member(*settings, "udp"); udp != nullptr && !isBoolean(udp)) {
      reject("invalid socks udp");
    }
    if (const Json* auth = member(*settings, "auth");
        auth != nullptr && !isString(auth, "noauth")) {
      reject("invalid socks auth");
    }
  } else if (protocol == "http") {
    requireKeys(*settings, kHttpSettingsKeys, "http settings");
  } else {
    requireKeys(*settings, kDokodemoSettingsKeys, "dokodemo-door settings");
    if (!isStringIn(member(*settings, "address"), kLoopback)) {
      reject("dokodemo-door must target loopback");
    }
    // Reached after all checks of this listener have passed; sanitizeRouting later receives these
    // tags separately from the full set.
    apiTags.insert(tag);
  }
}

// Freedom keeps only a known domain strategy; blackhole keeps nothing. Nothing here is refused.
Json rewrittenSettings(const std::string& protocol, const Json* settings) {
  Json rewritten = Json::object();
  if (protocol == "freedom" && settings != nullptr) {
    const Json* strategy = member(*settings, "domainStrategy");
    if (isStringIn(strategy, kFreedomDomainStrategies)) rewritten["domainStrategy"] = *strategy;
  }
  return rewritten;
}

}  // namespace

// Changes nothing in the tree: it checks each inbound and collects the tags. Because a protocol
// may appear once, at most one TUN and three listeners can pass.
InboundTags sanitizeInbounds(const Json* value) {
  if (!isEndpointList(value)) reject("inbounds must be a non-empty list");
  std::set<std::string, std::less<>> protocolsSeen;
  std::set<std::int64_t> portsSeen;
  InboundTags tags;
  for (const Json& inbound : *value) {
    const Json* protocolValue = member(inbound, "protocol");
    if (protocolValue == nullptr || !protocolValue->is_string()) reject("inbound without protocol");
    const auto& protocol = protocolValue->get_ref<const std::string&>();
    // Judged before the protocol itself, so it applies to any name.
    if (!protocolsSeen.insert(protocol).second) reject("duplicate " + protocol + " inbound");

    const Json* tagValue = member(inbound, "tag");
    if (!isNonEmptyString(tagValue) ||
        !tags.all.insert(tagValue->get_ref<const std::string&>()).second) {
      reject("inbound tag missing or duplicate");
    }
    // Runs for every protocol before its own checks, which accept the "sniffing" key without
    // looking inside.
    if (const Json* sniffing = member(inbound, "sniffing")) checkSniffing(*sniffing);

    if (protocol == "tun") {
      checkTunInbound(inbound);
    } else if (contains(kListenerProtocols, protocol)) {
      checkListenerInbound(inbound, protocol, tagValue->get_ref<const std::string&>(), portsSeen,
                           tags.api);
    } else {
      reject("unsupported inbound protocol " + protocol);
    }
  }
  // Asked after the loop because the TUN inbound may stand anywhere in the list.
  if (!protocolsSeen.contains("tun")) reject("tun inbound required");
  return tags;
}

// Takes a mutable pointer because the settings of freedom and blackhole outbounds are replaced in
// the tree; vless outbounds are checked but left as they are.
TagSet sanitizeOutbounds(Json* value) {
  if (!isEndpointList(value)) reject("outbounds must be a non-empty list");
  TagSet tags;
  for (Json& outbound : *value) {
    requireKeys(outbound, kOutboundKeys, "outbound");
    const Json* tagValue = member(outbound, "tag");
    if (!isNonEmptyString(tagValue) ||
        !tags.insert(tagValue->get_ref<const std::string&>()).second) {
      reject("outbound tag missing or duplicate");
    }
    const std::string& tag = tagValue->get_ref<const std::string&>();
    const Json* protocolValue = member(outbound, "protocol");
    if (!isStringIn(protocolValue, kOutboundProtocols)) reject("unsupported outbound protocol");
    const std::string& protocol = protocolValue->get_ref<const std::string&>();

    if (protocol == "vless") {
      // Starts at the outbound itself, so settings and streamSettings are covered at each level.
      // With tag "proxy", a "sockopt" key in the stream settings is reported as
      // "proxy.streamSettings.sockopt not allowed".
      scanForbiddenKeys(outbound, tag, 0);
      continue;
    }
    // Presence alone is refused here, even with null or an empty object.
    if (member(outbound, "streamSettings") != nullptr) reject(tag + ": streamSettings not allowed");
    // Built before the assignment because it reads the old settings, which the assignment
    // replaces. An outbound without settings gains an empty object.
    Json settings = rewrittenSettings(protocol, member(outbound, "settings"));
    outbound["settings"] = std::move(settings);
  }
  return tags;
}

}  // namespace HostXrayConfigPolicy
