#include "platform/ipc/messages.h"

#include <array>

namespace platform::ipc {
namespace {

using json = nlohmann::json;

constexpr int kMaxUnderlyingDepth = 8;

json encodeErrorAt(const Error& error, int depth) {
  json value = {
      {"domain", error.domain}, {"code", error.code}, {"description", error.localizedDescription}};
  if (error.failureReason) value["reason"] = *error.failureReason;
  if (error.underlyingError && depth < kMaxUnderlyingDepth) {
    value["underlying"] = encodeErrorAt(*error.underlyingError, depth + 1);
  }
  return value;
}

Decoded<Error> decodeErrorAt(const json& value, int depth) {
  if (!value.is_object()) return Decoded<Error>::fail("error is not an object");
  auto domain = textMember(value, "domain");
  auto code = integerMember(value, "code");
  auto description = textMember(value, "description");
  if (!domain || !code || !description) {
    return Decoded<Error>::fail("error lacks its domain, code or description");
  }
  Error error(*domain, *code, *description);
  if (auto reason = value.find("reason"); reason != value.end()) {
    if (!reason->is_string()) return Decoded<Error>::fail("error reason is not a text");
    error.failureReason = reason->get<std::string>();
  }
  if (auto underlying = value.find("underlying"); underlying != value.end()) {
    if (depth >= kMaxUnderlyingDepth) return Decoded<Error>::fail("errors nested too deeply");
    auto inner = decodeErrorAt(*underlying, depth + 1);
    if (!inner) return inner;
    error.underlyingError = std::make_shared<const Error>(std::move(*inner.value));
  }
  return {std::move(error), {}};
}

template <typename T>
bool readList(const json& object, const char* key, std::vector<T>& out) {
  auto member = object.find(key);
  if (member == object.end()) return true;
  if (!member->is_array()) return false;
  for (const auto& item : *member) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!item.is_string()) return false;
      out.push_back(item.get<std::string>());
    } else {
      if (!item.is_number_integer()) return false;
      out.push_back(item.get<T>());
    }
  }
  return true;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::optional<std::string> textMember(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::int64_t> integerMember(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find(key);
  if (member == object.end()) return std::nullopt;
  if (member->is_number_integer() && !member->is_number_unsigned()) {
    return member->get<std::int64_t>();
  }
  if (member->is_number_unsigned() &&
      member->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(member->get<std::uint64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> idMember(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto member = object.find("id");
  if (member == object.end() || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

json request(const char* type, std::uint64_t id) {
  return {{"type", type}, {"id", id}};
}
json reply(std::uint64_t id) {
  return {{"type", "reply"}, {"id", id}};
}
json errorReply(std::uint64_t id, const Error& error) {
  json value = reply(id);
  value["error"] = encodeError(error);
  return value;
}

json encodeError(const Error& error) {
  return encodeErrorAt(error, 0);
}
Decoded<Error> decodeError(const json& value) {
  return decodeErrorAt(value, 0);
}

json encodeDictionary(const std::optional<ProviderDictionary>& dictionary) {
  if (!dictionary) return nullptr;
  json value = json::object();
  for (const auto& [key, item] : *dictionary) value[key] = item;
  return value;
}

Decoded<std::optional<ProviderDictionary>> decodeDictionary(const json& value) {
  using Result = Decoded<std::optional<ProviderDictionary>>;
  if (value.is_null()) return {std::optional<ProviderDictionary>{}, {}};
  if (!value.is_object()) return Result::fail("dictionary is not an object");
  ProviderDictionary dictionary;
  for (const auto& [key, item] : value.items()) dictionary.emplace(key, item);
  return {std::optional<ProviderDictionary>(std::move(dictionary)), {}};
}

json encodeSettings(const std::optional<TunnelNetworkSettings>& settings) {
  if (!settings) return nullptr;
  json value = {{"tunnelRemoteAddress", settings->tunnelRemoteAddress}};
  if (const auto& v4 = settings->ipv4Settings) {
    json included = json::array(), excluded = json::array();
    for (const auto& route : v4->includedRoutes) {
      included.push_back({route.destinationAddress, route.subnetMask});
    }
    for (const auto& route : v4->excludedRoutes) {
      excluded.push_back({route.destinationAddress, route.subnetMask});
    }
    value["ipv4"] = {{"addresses", v4->addresses},
                     {"subnetMasks", v4->subnetMasks},
                     {"includedRoutes", included},
                     {"excludedRoutes", excluded}};
  }
  if (const auto& v6 = settings->ipv6Settings) {
    json included = json::array(), excluded = json::array();
    for (const auto& route : v6->includedRoutes) {
      included.push_back({route.destinationAddress, route.networkPrefixLength});
    }
    for (const auto& route : v6->excludedRoutes) {
      excluded.push_back({route.destinationAddress, route.networkPrefixLength});
    }
    value["ipv6"] = {{"addresses", v6->addresses},
                     {"networkPrefixLengths", v6->networkPrefixLengths},
                     {"includedRoutes", included},
                     {"excludedRoutes", excluded}};
  }
  if (const auto& dns = settings->dnsSettings) {
    value["dns"] = {{"servers", dns->servers}};
    if (dns->matchDomains) value["dns"]["matchDomains"] = *dns->matchDomains;
  }
  if (settings->mtu) value["mtu"] = *settings->mtu;
  return value;
}

Decoded<std::optional<TunnelNetworkSettings>> decodeSettings(const json& value) {
  using Result = Decoded<std::optional<TunnelNetworkSettings>>;
  if (value.is_null()) return {std::optional<TunnelNetworkSettings>{}, {}};
  if (!value.is_object()) return Result::fail("settings are not an object");
  TunnelNetworkSettings settings;
  auto remote = textMember(value, "tunnelRemoteAddress");
  if (!remote) return Result::fail("settings lack the tunnel's remote address");
  settings.tunnelRemoteAddress = *remote;

  auto readRoutes = [](const json& object, const char* key, auto& out, bool v4) {
    auto member = object.find(key);
    if (member == object.end()) return true;
    if (!member->is_array()) return false;
    for (const auto& item : *member) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_string()) return false;
      if (v4 != item[1].is_string()) return false;
      if (!v4 && !item[1].is_number_integer()) return false;
      using Route = typename std::decay_t<decltype(out)>::value_type;
      Route route;
      route.destinationAddress = item[0].get<std::string>();
      if constexpr (std::is_same_v<Route, IPv4Route>) {
        route.subnetMask = item[1].get<std::string>();
      } else {
        route.networkPrefixLength = item[1].get<int>();
      }
      out.push_back(std::move(route));
    }
    return true;
  };

  if (auto v4 = value.find("ipv4"); v4 != value.end()) {
    if (!v4->is_object()) return Result::fail("IPv4 settings are not an object");
    IPv4Settings ipv4;
    if (!readList(*v4, "addresses", ipv4.addresses) ||
        !readList(*v4, "subnetMasks", ipv4.subnetMasks) ||
        !readRoutes(*v4, "includedRoutes", ipv4.includedRoutes, true) ||
        !readRoutes(*v4, "excludedRoutes", ipv4.excludedRoutes, true)) {
      return Result::fail("IPv4 settings are malformed");
    }
    settings.ipv4Settings = std::move(ipv4);
  }
  if (auto v6 = value.find("ipv6"); v6 != value.end()) {
    if (!v6->is_object()) return Result::fail("IPv6 settings are not an object");
    IPv6Settings ipv6;
    if (!readList(*v6, "addresses", ipv6.addresses) ||
        !readList(*v6, "networkPrefixLengths", ipv6.networkPrefixLengths) ||
        !readRoutes(*v6, "includedRoutes", ipv6.includedRoutes, false) ||
        !readRoutes(*v6, "excludedRoutes", ipv6.excludedRoutes, false)) {
      return Result::fail("IPv6 settings are malformed");
    }
    settings.ipv6Settings = std::move(ipv6);
  }
  if (auto dns = value.find("dns"); dns != value.end()) {
    if (!dns->is_object()) return Result::fail("DNS settings are not an object");
    DnsSettings dnsSettings;
    if (!readList(*dns, "servers", dnsSettings.servers)) {
      return Result::fail("DNS servers are malformed");
    }
    if (dns->contains("matchDomains")) {
      std::vector<std::string> domains;
      if (!readList(*dns, "matchDomains", domains)) {
        return Result::fail("DNS match domains are malformed");
      }
      dnsSettings.matchDomains = std::move(domains);
    }
    settings.dnsSettings = std::move(dnsSettings);
  }
  if (auto mtu = value.find("mtu"); mtu != value.end()) {
    if (!mtu->is_number_integer() || mtu->get<std::int64_t>() < 0 ||
        mtu->get<std::int64_t>() > 65535) {
      return Result::fail("MTU is not a number between 0 and 65535");
    }
    settings.mtu = mtu->get<int>();
  }
  return {std::optional<TunnelNetworkSettings>(std::move(settings)), {}};
}

std::string encodeBytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decodeBytes(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64[i])] = i;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int a = table[static_cast<unsigned char>(text[i])];
    int b = table[static_cast<unsigned char>(text[i + 1])];
    bool last = i + 4 == text.size();
    bool pad2 = last && text[i + 2] == '=' && text[i + 3] == '=';
    bool pad1 = last && !pad2 && text[i + 3] == '=';
    int c = pad2 ? 0 : table[static_cast<unsigned char>(text[i + 2])];
    int d = (pad1 || pad2) ? 0 : table[static_cast<unsigned char>(text[i + 3])];
    if (a < 0 || b < 0 || c < 0 || d < 0) return std::nullopt;
    std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (!pad2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xff));
    if (!pad1 && !pad2) out.push_back(static_cast<std::uint8_t>(n & 0xff));
  }
  return out;
}

json encodeConfiguration(const ConfigurationRecord& record) {
  json value = {{"identifier", record.identifier},
                {"localizedDescription", record.localizedDescription},
                {"enabled", record.enabled},
                {"protocol", nullptr}};
  if (const auto& protocol = record.protocol) {
    value["protocol"] = {
        {"serverAddress", protocol->serverAddress},
        {"providerBundleIdentifier", protocol->providerBundleIdentifier},
        {"providerConfiguration", encodeDictionary(protocol->providerConfiguration)},
        {"designatedRequirement", nullptr}};
    if (protocol->designatedRequirement) {
      value["protocol"]["designatedRequirement"] = *protocol->designatedRequirement;
    }
  }
  return value;
}

Decoded<ConfigurationRecord> decodeConfiguration(const json& value) {
  using Result = Decoded<ConfigurationRecord>;
  if (!value.is_object()) return Result::fail("configuration is not an object");
  ConfigurationRecord record;
  auto identifier = textMember(value, "identifier");
  auto description = textMember(value, "localizedDescription");
  auto enabled = value.find("enabled");
  if (!identifier || !description || enabled == value.end() || !enabled->is_boolean()) {
    return Result::fail("configuration lacks its identifier, description or enabled flag");
  }
  record.identifier = *identifier;
  record.localizedDescription = *description;
  record.enabled = enabled->get<bool>();
  auto protocol = value.find("protocol");
  if (protocol != value.end() && !protocol->is_null()) {
    if (!protocol->is_object()) return Result::fail("protocol is not an object");
    auto server = textMember(*protocol, "serverAddress");
    auto bundle = textMember(*protocol, "providerBundleIdentifier");
    if (!server || !bundle) return Result::fail("protocol lacks its server or bundle identifier");
    TunnelProtocolRecord tunnel{*server, *bundle, std::nullopt, std::nullopt};
    if (auto configuration = protocol->find("providerConfiguration");
        configuration != protocol->end()) {
      auto dictionary = decodeDictionary(*configuration);
      if (!dictionary) return Result::fail(dictionary.reason);
      tunnel.providerConfiguration = std::move(*dictionary.value);
    }
    if (auto requirement = protocol->find("designatedRequirement");
        requirement != protocol->end() && !requirement->is_null()) {
      if (!requirement->is_string()) return Result::fail("designated requirement is not a text");
      tunnel.designatedRequirement = requirement->get<std::string>();
    }
    record.protocol = std::move(tunnel);
  }
  return {std::move(record), {}};
}

}  // namespace platform::ipc
