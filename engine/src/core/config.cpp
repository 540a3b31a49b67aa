#include "core/config.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "core/json_read.h"

namespace engine::core {
namespace {

using nlohmann::json;

Status allowKeys(const json& object, std::initializer_list<std::string_view> allowed,
                 const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(where + ": unknown or unsupported field " + inQuotes(key));
    }
  }
  return {};
}

// An absent or null member reads as an empty object. The result points into `parent` (or at a
// static empty object), so it lives as long as `parent`.
Result<const json*> objectAt(const json& parent, const char* key, const std::string& where) {
  static const json empty = json::object();
  if (!parent.contains(key) || parent.at(key).is_null()) return &empty;
  const json& value = parent.at(key);
  if (!value.is_object()) return fail(where + "." + key + " must be an object");
  return &value;
}

Result<std::string> stringAt(const json& parent, const char* key, const std::string& where,
                             const std::string& fallback = {}) {
  if (!parent.contains(key) || parent.at(key).is_null()) return fallback;
  const json& value = parent.at(key);
  if (!value.is_string()) return fail(where + "." + key + " must be a string");
  return value.get<std::string>();
}

Result<std::optional<int64_t>> integerAt(const json& parent, const char* key,
                                         const std::string& where, int64_t min, int64_t max) {
  if (!parent.contains(key) || parent.at(key).is_null()) return std::optional<int64_t>();
  const auto number = integerOf(parent.at(key));
  if (!number || *number < min || *number > max) {
    return fail(where + "." + key + " must be an integer from " + std::to_string(min) + " to " +
                std::to_string(max) + ", got " + quotedValue(parent.at(key)));
  }
  return number;
}

// An absent or null member reads as an empty list.
Result<std::vector<std::string>> stringListAt(const json& parent, const char* key,
                                              const std::string& where) {
  std::vector<std::string> out;
  if (!parent.contains(key) || parent.at(key).is_null()) return out;
  const json& value = parent.at(key);
  if (!value.is_array()) return fail(where + "." + key + " must be a list of strings");
  for (const auto& element : value) {
    if (!element.is_string()) return fail(where + "." + key + " must be a list of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

Status booleanAt(const json& parent, const char* key, const std::string& where) {
  if (parent.contains(key) && !parent.at(key).is_boolean()) {
    return fail(where + "." + key + " must be a boolean");
  }
  return {};
}

Result<LogConfig> readLog(const json& log) {
  if (auto checked =
          allowKeys(log, {"loglevel", "access", "error", "dnsLog", "maskAddress"}, "log");
      !checked) {
    return checked.failure();
  }
  LogConfig out;
  const auto level = stringAt(log, "loglevel", "log", "warning");
  if (!level) return level.failure();
  if (*level != "debug" && *level != "info" && *level != "warning" && *level != "error" &&
      *level != "none") {
    return fail("log.loglevel " + inQuotes(*level) +
                " is not one of debug, info, warning, error, none");
  }
  out.level = logLevelNamed(*level);
  auto errorPath = stringAt(log, "error", "log");
  if (!errorPath) return errorPath.failure();
  auto accessPath = stringAt(log, "access", "log");
  if (!accessPath) return accessPath.failure();
  out.errorPath = std::move(*errorPath);
  out.accessPath = std::move(*accessPath);
  if (out.errorPath == "none") out.errorPath.clear();
  if (out.accessPath == "none") out.accessPath.clear();
  if (auto checked = booleanAt(log, "dnsLog", "log"); !checked) return checked.failure();
  if (log.contains("maskAddress") && log.at("maskAddress") != "" &&
      log.at("maskAddress") != "quarter" && log.at("maskAddress") != "half" &&
      log.at("maskAddress") != "full") {
    return fail("log.maskAddress must be \"quarter\", \"half\" or \"full\"");
  }
  return out;
}

Result<Policy> readPolicy(const json& policy) {
  if (auto checked = allowKeys(policy, {"levels", "system"}, "policy"); !checked) {
    return checked.failure();
  }
  Policy out;
  const auto levels = objectAt(policy, "levels", "policy");
  if (!levels) return levels.failure();
  for (const auto& [name, level] : (*levels)->items()) {
    const std::string where = "policy.levels." + name;
    if (!level.is_object()) return fail(where + " must be an object");
    if (auto checked =
            allowKeys(level,
                      {"handshake", "connIdle", "uplinkOnly", "downlinkOnly", "statsUserUplink",
                       "statsUserDownlink", "statsUserOnline", "bufferSize"},
                      where);
        !checked) {
      return checked.failure();
    }
    const int64_t day = 24 * 3600;
    const auto handshake = integerAt(level, "handshake", where, 0, day);
    if (!handshake) return handshake.failure();
    const auto connIdle = integerAt(level, "connIdle", where, 0, day);
    if (!connIdle) return connIdle.failure();
    const auto uplinkOnly = integerAt(level, "uplinkOnly", where, 0, day);
    if (!uplinkOnly) return uplinkOnly.failure();
    const auto downlinkOnly = integerAt(level, "downlinkOnly", where, 0, day);
    if (!downlinkOnly) return downlinkOnly.failure();
    const auto bufferSize = integerAt(level, "bufferSize", where, 0, Policy::kMaxBufferKiB);
    if (!bufferSize) return bufferSize.failure();
    for (const char* key : {"statsUserUplink", "statsUserDownlink", "statsUserOnline"}) {
      if (auto checked = booleanAt(level, key, where); !checked) return checked.failure();
    }
    if (name != "0") continue;  // every inbound here runs at user level 0
    if (*handshake) out.handshake = std::chrono::seconds(**handshake);
    if (*connIdle) out.connIdle = std::chrono::seconds(**connIdle);
    if (*uplinkOnly) out.uplinkOnly = std::chrono::seconds(**uplinkOnly);
    if (*downlinkOnly) out.downlinkOnly = std::chrono::seconds(**downlinkOnly);
    if (*bufferSize) out.bufferBytes = static_cast<size_t>(**bufferSize) * 1024;
  }
  const auto system = objectAt(policy, "system", "policy");
  if (!system) return system.failure();
  if (auto checked = allowKeys(**system,
                               {"statsInboundUplink", "statsInboundDownlink", "statsOutboundUplink",
                                "statsOutboundDownlink"},
                               "policy.system");
      !checked) {
    return checked.failure();
  }
  for (const auto& [key, value] : (*system)->items()) {
    if (auto checked = booleanAt(**system, key.c_str(), "policy.system"); !checked) {
      return checked.failure();
    }
  }
  return out;
}

Result<std::vector<asio::ip::address>> hostAddresses(const json& value, const std::string& where) {
  std::vector<std::string> texts;
  if (value.is_string()) {
    texts.push_back(value.get<std::string>());
  } else if (value.is_array() && !value.empty()) {
    for (const auto& element : value) {
      if (!element.is_string()) return fail(where + " must be an IP address or a list of them");
      texts.push_back(element.get<std::string>());
    }
  } else {
    return fail(where + " must be an IP address or a list of them");
  }
  std::vector<asio::ip::address> out;
  for (const auto& text : texts) {
    std::error_code error;
    const auto address = asio::ip::make_address(text, error);
    if (error) {
      return fail(where + ": " + inQuotes(text) +
                  " is not an IP address (names are not supported)");
    }
    out.push_back(address);
  }
  return out;
}

Result<DnsConfig> readDns(const json& dns, std::vector<std::string>& notes) {
  if (auto checked =
          allowKeys(dns, {"servers", "queryStrategy", "hosts", "tag", "disableCache"}, "dns");
      !checked) {
    return checked.failure();
  }
  DnsConfig out;
  if (dns.contains("servers")) {
    const json& servers = dns.at("servers");
    if (!servers.is_array()) return fail("dns.servers must be a list");
    for (const auto& server : servers) {
      if (!server.is_string()) return fail("dns.servers: only address strings are supported");
    }
    notes.push_back("dns: names are resolved by the system resolver; dns.servers are not queried");
  }
  const auto strategy = stringAt(dns, "queryStrategy", "dns", "UseIP");
  if (!strategy) return strategy.failure();
  if (*strategy == "UseIP") {
    out.strategy = QueryStrategy::useIp;
  } else if (*strategy == "UseIPv4") {
    out.strategy = QueryStrategy::useIpv4;
  } else if (*strategy == "UseIPv6") {
    out.strategy = QueryStrategy::useIpv6;
  } else {
    return fail("dns.queryStrategy " + inQuotes(*strategy) + " is not UseIP, UseIPv4 or UseIPv6");
  }
  if (auto checked = booleanAt(dns, "disableCache", "dns"); !checked) return checked.failure();
  const auto hosts = objectAt(dns, "hosts", "dns");
  if (!hosts) return hosts.failure();
  for (const auto& [key, value] : (*hosts)->items()) {
    const std::string where = "dns.hosts." + key;
    HostEntry entry;
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.rfind("domain:", 0) == 0) {
      entry.kind = HostEntry::Kind::domain;
      name = name.substr(7);
    } else if (name.rfind("full:", 0) == 0) {
      name = name.substr(5);
    } else if (name.find(':') != std::string::npos) {
      return fail(where + ": only plain names, \"domain:\" and \"full:\" keys are supported");
    }
    if (name.empty()) return fail(where + ": empty name");
    entry.name = name;
    auto addresses = hostAddresses(value, where);
    if (!addresses) return addresses.failure();
    entry.addresses = std::move(*addresses);
    out.hosts.push_back(std::move(entry));
  }
  return out;
}

Result<asio::ip::address> listenAddress(const json& inbound, const std::string& where) {
  const auto text = stringAt(inbound, "listen", where, "127.0.0.1");
  if (!text) return text.failure();
  std::error_code error;
  const auto address = asio::ip::make_address(*text, error);
  if (error) return fail(where + ": listen address " + inQuotes(*text) + " is not an IP address");
  return address;
}

// Reads "sniffing": the TUN inbound acts on it; the proxy inbounds accept it and leave it.
Status readSniffing(const json& inbound, const std::string& where, InboundConfig& out,
                    std::vector<std::string>& notes) {
  const auto sniffing = objectAt(inbound, "sniffing", where);
  if (!sniffing) return sniffing.failure();
  if ((*sniffing)->empty()) return {};
  const std::string sniffingWhere = where + ".sniffing";
  if (auto checked = allowKeys(
          **sniffing, {"enabled", "destOverride", "routeOnly", "metadataOnly", "domainsExcluded"},
          sniffingWhere);
      !checked) {
    return checked;
  }
  for (const char* key : {"enabled", "routeOnly", "metadataOnly"}) {
    if (auto checked = booleanAt(**sniffing, key, sniffingWhere); !checked) return checked;
  }
  const auto overrides = stringListAt(**sniffing, "destOverride", sniffingWhere);
  if (!overrides) return overrides.failure();
  if (out.kind != InboundKind::tun) {
    notes.push_back(where +
                    ": sniffing is done on the tun inbound only; destinations are used as given");
    return {};
  }
  if (!(*sniffing)->value("enabled", false)) return {};
  out.routeOnly = (*sniffing)->value("routeOnly", false);
  for (const auto& name : *overrides) {
    if (name == "http") {
      out.sniffHttp = true;
    } else if (name == "tls") {
      out.sniffTls = true;
    } else if (name == "quic") {
      out.sniffQuic = true;
    } else {
      notes.push_back(sniffingWhere + ": destOverride " + inQuotes(name) + " is not sniffed");
    }
  }
  return {};
}

// Reads the tun inbound's settings into `out`.
Status readTunSettings(const json& inbound, const json& settings, const std::string& where,
                       InboundConfig& out) {
  const std::string settingsWhere = where + ".settings";
  if (auto checked = allowKeys(inbound, {"tag", "protocol", "settings", "sniffing"}, where);
      !checked) {
    return checked;
  }
  if (auto checked = allowKeys(
          settings, {"name", "mtu", "gateway", "dns", "userLevel", "autoRoute"}, settingsWhere);
      !checked) {
    return checked;
  }
  out.kind = InboundKind::tun;
  const auto mtu = integerAt(settings, "mtu", settingsWhere, 576, 65535);
  if (!mtu) return mtu.failure();
  out.mtu = static_cast<int>(mtu->value_or(1500));
  if (auto level = integerAt(settings, "userLevel", settingsWhere, 0, 0); !level) {
    return level.failure();
  }
  if (auto name = stringAt(settings, "name", settingsWhere); !name) return name.failure();
  for (const char* key : {"gateway", "dns"}) {
    if (settings.contains(key) && !settings.at(key).is_array()) {
      return fail(settingsWhere + "." + key + " must be a list");
    }
  }
  const auto resolvers = stringListAt(settings, "dns", settingsWhere);
  if (!resolvers) return resolvers.failure();
  for (const auto& text : *resolvers) {
    std::error_code error;
    const auto address = asio::ip::make_address(text, error);
    if (error) return fail(settingsWhere + ".dns: " + inQuotes(text) + " is not an IP address");
    out.tunDns.push_back(address);
  }
  return {};
}

// Reads a socks or http inbound's listen address, port and settings into `out`.
Status readProxyInbound(const json& inbound, const json& settings, const std::string& where,
                        const std::string& protocol, InboundConfig& out,
                        std::vector<std::string>& notes) {
  const std::string settingsWhere = where + ".settings";
  if (auto checked =
          allowKeys(inbound, {"tag", "protocol", "listen", "port", "settings", "sniffing"}, where);
      !checked) {
    return checked;
  }
  out.kind = protocol == "socks" ? InboundKind::socks : InboundKind::http;
  const auto listen = listenAddress(inbound, where);
  if (!listen) return listen.failure();
  out.listen = *listen;
  if (!inbound.contains("port")) return fail(where + ": port missing");
  const auto port = integerOf(inbound.at("port"));
  if (!port || *port < 1 || *port > 65535) {
    return fail(where + ": bad port " + quotedValue(inbound.at("port")) + " (want 1 to 65535)");
  }
  out.port = static_cast<uint16_t>(*port);
  if (protocol == "socks") {
    if (auto checked = allowKeys(settings, {"auth", "udp", "ip", "userLevel"}, settingsWhere);
        !checked) {
      return checked;
    }
    const auto auth = stringAt(settings, "auth", settingsWhere, "noauth");
    if (!auth) return auth.failure();
    if (*auth != "noauth") {
      return fail(settingsWhere + ".auth " + inQuotes(*auth) +
                  " is not supported (only \"noauth\")");
    }
    if (auto checked = booleanAt(settings, "udp", settingsWhere); !checked) return checked;
    if (auto ip = stringAt(settings, "ip", settingsWhere); !ip) return ip.failure();
    if (auto level = integerAt(settings, "userLevel", settingsWhere, 0, 0); !level) {
      return level.failure();
    }
    if (settings.value("udp", false)) {
      notes.push_back(where + ": UDP ASSOCIATE is answered \"command not supported\" for now");
    }
    return {};
  }
  if (auto checked = allowKeys(settings, {"userLevel", "timeout"}, settingsWhere); !checked) {
    return checked;
  }
  if (auto level = integerAt(settings, "userLevel", settingsWhere, 0, 0); !level) {
    return level.failure();
  }
  if (auto timeout = integerAt(settings, "timeout", settingsWhere, 0, 24 * 3600); !timeout) {
    return timeout.failure();
  }
  return {};
}

Result<InboundConfig> readInbound(const json& inbound, size_t index, std::set<std::string>& tags,
                                  std::vector<std::string>& notes) {
  std::string where = "inbound " + std::to_string(index);
  if (!inbound.is_object()) return fail(where + " must be an object");
  const auto tag = stringAt(inbound, "tag", where);
  if (!tag) return tag.failure();
  if (!tag->empty()) {
    where = "inbound " + inQuotes(*tag);
    if (!tags.insert(*tag).second) return fail(where + ": duplicate tag");
  }
  const auto protocol = stringAt(inbound, "protocol", where);
  if (!protocol) return protocol.failure();
  InboundConfig out;
  out.tag = *tag;
  const auto settings = objectAt(inbound, "settings", where);
  if (!settings) return settings.failure();
  Status read;
  if (*protocol == "tun") {
    read = readTunSettings(inbound, **settings, where, out);
  } else if (*protocol == "socks" || *protocol == "http") {
    read = readProxyInbound(inbound, **settings, where, *protocol, out, notes);
  } else if (*protocol == "dokodemo-door") {
    const std::string settingsWhere = where + ".settings";
    read = allowKeys(inbound, {"tag", "protocol", "listen", "port", "settings", "sniffing"}, where);
    if (read) {
      read = allowKeys(**settings, {"address", "port", "network", "userLevel"}, settingsWhere);
    }
    if (read) {
      if (auto address = stringAt(**settings, "address", settingsWhere); !address) {
        read = address.failure();
      }
    }
    out.kind = InboundKind::door;
  } else if (protocol->empty()) {
    return fail(where + ": protocol missing");
  } else {
    return fail(where + ": unknown inbound protocol " + inQuotes(*protocol));
  }
  if (!read) return read.failure();
  if (auto checked = readSniffing(inbound, where, out, notes); !checked) return checked.failure();
  return out;
}

Result<KeepAlive> readSockopt(const json& sockopt, const std::string& where) {
  if (auto checked = allowKeys(sockopt, {"tcpKeepAliveIdle", "tcpKeepAliveInterval"}, where);
      !checked) {
    return checked.failure();
  }
  KeepAlive out;
  const auto idle = integerAt(sockopt, "tcpKeepAliveIdle", where, 0, 86400);
  if (!idle) return idle.failure();
  const auto interval = integerAt(sockopt, "tcpKeepAliveInterval", where, 0, 86400);
  if (!interval) return interval.failure();
  if (*idle) out.idleSeconds = static_cast<int>(**idle);
  if (*interval) out.intervalSeconds = static_cast<int>(**interval);
  return out;
}

Result<FreedomConfig> readFreedom(const json& outbound, const json& settings,
                                  const std::string& where) {
  const std::string settingsWhere = where + ".settings";
  if (auto checked = allowKeys(outbound, {"tag", "protocol", "settings", "streamSettings"}, where);
      !checked) {
    return checked.failure();
  }
  if (auto checked = allowKeys(settings, {"domainStrategy", "userLevel"}, settingsWhere);
      !checked) {
    return checked.failure();
  }
  FreedomConfig freedom;
  const auto strategy = stringAt(settings, "domainStrategy", settingsWhere, "AsIs");
  if (!strategy) return strategy.failure();
  if (*strategy == "AsIs") {
    freedom.strategy = FreedomStrategy::asIs;
  } else if (*strategy == "UseIP") {
    freedom.strategy = FreedomStrategy::useIp;
  } else if (*strategy == "UseIPv4") {
    freedom.strategy = FreedomStrategy::useIpv4;
  } else if (*strategy == "UseIPv6") {
    freedom.strategy = FreedomStrategy::useIpv6;
  } else {
    return fail(settingsWhere + ".domainStrategy " + inQuotes(*strategy) +
                " is not supported (AsIs, UseIP, UseIPv4, UseIPv6)");
  }
  const std::string streamWhere = where + ".streamSettings";
  const auto stream = objectAt(outbound, "streamSettings", where);
  if (!stream) return stream.failure();
  if (auto checked = allowKeys(**stream, {"sockopt"}, streamWhere); !checked) {
    return checked.failure();
  }
  const auto sockopt = objectAt(**stream, "sockopt", streamWhere);
  if (!sockopt) return sockopt.failure();
  auto keepAlive = readSockopt(**sockopt, streamWhere + ".sockopt");
  if (!keepAlive) return keepAlive.failure();
  freedom.keepAlive = *keepAlive;
  return freedom;
}

Result<BlackholeConfig> readBlackhole(const json& outbound, const json& settings,
                                      const std::string& where) {
  const std::string settingsWhere = where + ".settings";
  if (auto checked = allowKeys(outbound, {"tag", "protocol", "settings"}, where); !checked) {
    return checked.failure();
  }
  if (auto checked = allowKeys(settings, {"response"}, settingsWhere); !checked) {
    return checked.failure();
  }
  const auto response = objectAt(settings, "response", settingsWhere);
  if (!response) return response.failure();
  const auto type = stringAt(**response, "type", settingsWhere + ".response", "none");
  if (!type) return type.failure();
  if (*type != "none") {
    return fail(settingsWhere + ".response type " + inQuotes(*type) + " is not supported");
  }
  return BlackholeConfig{};
}

Result<OutboundConfig> readOutbound(const json& outbound, size_t index,
                                    std::set<std::string>& tags) {
  std::string where = "outbound " + std::to_string(index);
  if (!outbound.is_object()) return fail(where + " must be an object");
  OutboundConfig out;
  auto tag = stringAt(outbound, "tag", where);
  if (!tag) return tag.failure();
  out.tag = std::move(*tag);
  if (!out.tag.empty()) {
    where = "outbound " + inQuotes(out.tag);
    if (!tags.insert(out.tag).second) return fail(where + ": duplicate tag");
  }
  const auto protocol = stringAt(outbound, "protocol", where);
  if (!protocol) return protocol.failure();
  const auto settings = objectAt(outbound, "settings", where);
  if (!settings) return settings.failure();
  if (*protocol == "freedom") {
    auto freedom = readFreedom(outbound, **settings, where);
    if (!freedom) return freedom.failure();
    out.settings = *freedom;
  } else if (*protocol == "blackhole") {
    auto blackhole = readBlackhole(outbound, **settings, where);
    if (!blackhole) return blackhole.failure();
    out.settings = *blackhole;
  } else if (*protocol == "vless") {
    auto vless = readVlessOutbound(outbound, where);
    if (!vless) return vless.failure();
    vless->tag = out.tag;
    out.settings = std::move(*vless);
  } else if (protocol->empty()) {
    return fail(where + ": protocol missing");
  } else {
    return fail(where + ": unknown outbound protocol " + inQuotes(*protocol));
  }
  return out;
}

Result<Router> readRouting(const json& routing, const std::set<std::string>& inboundTags,
                           const std::set<std::string>& outboundTags,
                           const std::string& defaultTag) {
  if (auto checked = allowKeys(routing, {"domainStrategy", "rules"}, "routing"); !checked) {
    return checked.failure();
  }
  DomainStrategy strategy = DomainStrategy::asIs;
  const auto strategyName = stringAt(routing, "domainStrategy", "routing", "AsIs");
  if (!strategyName) return strategyName.failure();
  if (*strategyName == "AsIs") {
    strategy = DomainStrategy::asIs;
  } else if (*strategyName == "IPIfNonMatch") {
    strategy = DomainStrategy::ipIfNonMatch;
  } else if (*strategyName == "IPOnDemand") {
    strategy = DomainStrategy::ipOnDemand;
  } else {
    return fail("routing.domainStrategy " + inQuotes(*strategyName) +
                " is not AsIs, IPIfNonMatch or IPOnDemand");
  }
  std::vector<Rule> rules;
  if (routing.contains("rules")) {
    const json& list = routing.at("rules");
    if (!list.is_array()) return fail("routing.rules must be a list");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string where = "routing rule " + std::to_string(i + 1);
      auto rule = compileRule(list[i], where);
      if (!rule) return rule.failure();
      for (const auto& tag : rule->inboundTags) {
        if (!inboundTags.count(tag)) return fail(where + ": unknown inbound tag " + inQuotes(tag));
      }
      if (rule->outboundTag != "api" && !outboundTags.count(rule->outboundTag)) {
        return fail(where + ": unknown outbound tag " + inQuotes(rule->outboundTag));
      }
      rules.push_back(std::move(*rule));
    }
  }
  return Router(std::move(rules), strategy, defaultTag);
}

// The "vless" user: flow, encryption, level and email are checked; the id is read last. The
// flow is given back: whether the transport can carry it is known only once that is read.
Result<std::string> checkVlessUser(const json& user, const std::string& userWhere) {
  if (auto checked = allowKeys(user, {"id", "encryption", "flow", "level", "email"}, userWhere);
      !checked) {
    return checked.failure();
  }
  auto flow = stringAt(user, "flow", userWhere);
  if (!flow) return flow.failure();
  if (!flow->empty() && *flow != kVisionFlow && *flow != kVisionFlowUdp443) {
    return fail(userWhere + ": flow " + inQuotes(*flow) + " is not supported (only " +
                inQuotes(kVisionFlow) + " and " + inQuotes(kVisionFlowUdp443) + ")");
  }
  const auto encryption = stringAt(user, "encryption", userWhere, "none");
  if (!encryption) return encryption.failure();
  if (*encryption != "none") {
    return fail(userWhere + ": encryption " + inQuotes(*encryption) +
                " is not supported (only \"none\")");
  }
  if (auto level = integerAt(user, "level", userWhere, 0, 0); !level) return level.failure();
  if (auto email = stringAt(user, "email", userWhere); !email) return email.failure();
  return std::move(*flow);
}

// The Vision flow pads and then copies inner TLS records past the outer TLS: it needs a plain
// TCP connection under TLS, which no other transport or security gives.
Status checkFlowCarrier(const std::string& flow, const StreamSettings& stream,
                        const std::string& userWhere) {
  if (flow.empty()) return {};
  if (stream.network != "tcp") {
    return fail(userWhere + ": flow " + inQuotes(flow) + " needs network \"tcp\", not " +
                inQuotes(stream.network));
  }
  if (stream.security != "tls" && stream.security != "reality") {
    return fail(userWhere + ": flow " + inQuotes(flow) + " needs security \"tls\", not " +
                inQuotes(stream.security));
  }
  return {};
}

Result<TlsSettings> readTlsSettings(const json& tls, const std::string& tlsWhere) {
  if (auto checked =
          allowKeys(tls, {"serverName", "alpn", "fingerprint", "allowInsecure"}, tlsWhere);
      !checked) {
    return checked.failure();
  }
  if (tls.contains("allowInsecure") && tls.at("allowInsecure") != false) {
    return fail(tlsWhere + ".allowInsecure is not supported (certificates are always verified)");
  }
  TlsSettings out;
  auto serverName = stringAt(tls, "serverName", tlsWhere);
  if (!serverName) return serverName.failure();
  out.serverName = std::move(*serverName);
  auto fingerprint = stringAt(tls, "fingerprint", tlsWhere);
  if (!fingerprint) return fingerprint.failure();
  out.fingerprint = std::move(*fingerprint);
  if (tls.contains("alpn")) {
    if (!tls.at("alpn").is_array()) return fail(tlsWhere + ".alpn must be a list of strings");
    for (const auto& protocol : tls.at("alpn")) {
      if (!protocol.is_string()) return fail(tlsWhere + ".alpn must be a list of strings");
      out.alpn.push_back(protocol.get<std::string>());
    }
  }
  return out;
}

// Base64url (RFC 4648 section 5) without padding, as REALITY keys are written; trailing "="
// padding is tolerated. Nothing for any other character or a length no encoding has.
std::optional<std::vector<uint8_t>> decodeBase64Url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
    }
  }
  return out;
}

Result<RealitySettings> readRealitySettings(const json& reality, const std::string& where) {
  if (auto checked = allowKeys(
          reality, {"serverName", "fingerprint", "publicKey", "shortId", "spiderX"}, where);
      !checked) {
    return checked.failure();
  }
  RealitySettings out;
  auto serverName = stringAt(reality, "serverName", where);
  if (!serverName) return serverName.failure();
  out.serverName = std::move(*serverName);
  auto fingerprint = stringAt(reality, "fingerprint", where);
  if (!fingerprint) return fingerprint.failure();
  out.fingerprint = std::move(*fingerprint);
  auto publicKey = stringAt(reality, "publicKey", where);
  if (!publicKey) return publicKey.failure();
  if (publicKey->empty()) return fail(where + ".publicKey is missing");
  const auto key = decodeBase64Url(*publicKey);
  if (!key) return fail(where + ".publicKey is not base64url");
  if (key->size() != out.publicKey.size()) {
    return fail(where + ".publicKey must be a 32-byte X25519 key, got " +
                std::to_string(key->size()) + " bytes");
  }
  std::copy(key->begin(), key->end(), out.publicKey.begin());
  auto shortId = stringAt(reality, "shortId", where);
  if (!shortId) return shortId.failure();
  if (shortId->size() > 16) {
    return fail(where + ".shortId has " + std::to_string(shortId->size()) +
                " hex digits, at most 16 are allowed");
  }
  if (shortId->size() % 2 != 0) {
    return fail(where + ".shortId must have an even number of hex digits");
  }
  for (size_t i = 0; i < shortId->size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = digit((*shortId)[i]);
    const int low = digit((*shortId)[i + 1]);
    if (high < 0 || low < 0) return fail(where + ".shortId must be hexadecimal");
    out.shortId.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  auto spider = stringAt(reality, "spiderX", where, "/");
  if (!spider) return spider.failure();
  out.spiderPath = spider->empty() ? "/" : std::move(*spider);
  if (out.spiderPath.front() != '/') out.spiderPath.insert(0, "/");
  for (const char c : out.spiderPath) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return fail(where + ".spiderX must be a URL path without spaces or control characters");
    }
  }
  return out;
}

Result<WebSocketSettings> readWebSocketSettings(const json& ws, const std::string& wsWhere) {
  if (auto checked = allowKeys(ws, {"path", "headers", "host"}, wsWhere); !checked) {
    return checked.failure();
  }
  WebSocketSettings out;
  auto path = stringAt(ws, "path", wsWhere, "/");
  if (!path) return path.failure();
  out.path = path->empty() ? "/" : std::move(*path);
  auto host = stringAt(ws, "host", wsWhere);
  if (!host) return host.failure();
  out.host = std::move(*host);
  const auto headers = objectAt(ws, "headers", wsWhere);
  if (!headers) return headers.failure();
  for (const auto& [name, value] : (*headers)->items()) {
    if (name != "Host" && name != "host") {
      return fail(wsWhere + ".headers: only \"Host\" is supported, got " + inQuotes(name));
    }
    if (!value.is_string()) return fail(wsWhere + ".headers.Host must be a string");
    if (out.host.empty()) out.host = value.get<std::string>();
  }
  return out;
}

// Text that goes into an HTTP header as it is: no line breaks or other control characters that
// would let a setting write headers of its own.
Status headerValue(std::string_view value, const std::string& where) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return fail(where + " must not hold control characters");
  }
  return {};
}

Result<GrpcSettings> readGrpcSettings(const json& grpc, const std::string& where) {
  if (auto checked =
          allowKeys(grpc,
                    {"serviceName", "multiMode", "idle_timeout", "health_check_timeout",
                     "permit_without_stream", "initial_windows_size", "user_agent", "authority"},
                    where);
      !checked) {
    return checked.failure();
  }
  GrpcSettings out;
  auto serviceName = stringAt(grpc, "serviceName", where);
  if (!serviceName) return serviceName.failure();
  if (!serviceName->empty() && serviceName->front() == '/') {
    return fail(where + ".serviceName " + inQuotes(*serviceName) +
                ": a custom path (a name starting with \"/\") is not supported");
  }
  out.serviceName = std::move(*serviceName);
  for (const char* key : {"multiMode", "permit_without_stream"}) {
    if (auto checked = booleanAt(grpc, key, where); !checked) return checked.failure();
  }
  out.multiMode = grpc.value("multiMode", false);
  out.permitWithoutStream = grpc.value("permit_without_stream", false);
  const int64_t day = 24 * 3600;
  const auto idle = integerAt(grpc, "idle_timeout", where, 0, day);
  if (!idle) return idle.failure();
  out.idleTimeoutSeconds = static_cast<int>(idle->value_or(0));
  const auto health = integerAt(grpc, "health_check_timeout", where, 0, day);
  if (!health) return health.failure();
  if (health->value_or(0) > 0) out.healthCheckTimeoutSeconds = static_cast<int>(**health);
  const auto window = integerAt(grpc, "initial_windows_size", where, 0, INT32_MAX);
  if (!window) return window.failure();
  out.initialWindowSize = static_cast<uint32_t>(window->value_or(0));
  auto userAgent = stringAt(grpc, "user_agent", where);
  if (!userAgent) return userAgent.failure();
  if (auto checked = headerValue(*userAgent, where + ".user_agent"); !checked)
    return checked.failure();
  out.userAgent = std::move(*userAgent);
  auto authority = stringAt(grpc, "authority", where);
  if (!authority) return authority.failure();
  if (auto checked = headerValue(*authority, where + ".authority"); !checked)
    return checked.failure();
  out.authority = std::move(*authority);
  return out;
}

// A number, a text "from-to" (or one number) or {"from": a, "to": b}, within [min, max].
Result<IntRange> rangeAt(const json& parent, const char* key, const std::string& where, int64_t min,
                         int64_t max, IntRange fallback) {
  if (!parent.contains(key) || parent.at(key).is_null()) return fallback;
  const json& value = parent.at(key);
  const std::string at = where + "." + key;
  auto bad = [&] {
    return fail(at + " must be a number, a range \"from-to\" or {\"from\", \"to\"} within " +
                std::to_string(min) + " to " + std::to_string(max) + ", got " + quotedValue(value));
  };
  IntRange range;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const size_t dash = text.find('-', 1);
    auto number = [](std::string_view digits) -> std::optional<int64_t> {
      if (digits.empty() || digits.size() > 12) return std::nullopt;
      int64_t result = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        result = result * 10 + (c - '0');
      }
      return result;
    };
    const auto from = number(std::string_view(text).substr(0, dash));
    const auto to =
        dash == std::string::npos ? from : number(std::string_view(text).substr(dash + 1));
    if (!from || !to) return bad();
    range = {*from, *to};
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name != "from" && name != "to") return bad();
    }
    const auto from =
        value.contains("from") ? integerOf(value.at("from")) : std::optional<int64_t>(0);
    const auto to = value.contains("to") ? integerOf(value.at("to")) : from;
    if (!from || !to) return bad();
    range = {*from, *to};
  } else if (const auto number = integerOf(value)) {
    range = {*number, *number};
  } else {
    return bad();
  }
  if (range.from < min || range.to > max || range.from > range.to) return bad();
  return range;
}

// The xhttpSettings (or splithttpSettings) object; members of "extra" count as if they were
// written beside the others and win over them.
Result<XhttpSettings> readXhttpSettings(const json& xhttp, const std::string& where) {
  if (auto checked =
          allowKeys(xhttp,
                    {"path", "host", "mode", "extra", "headers", "xPaddingBytes", "noGRPCHeader",
                     "noSSEHeader", "scMaxEachPostBytes", "scMinPostsIntervalMs",
                     "scMaxBufferedPosts", "scStreamUpServerSecs", "xmux", "downloadSettings"},
                    where);
      !checked) {
    return checked.failure();
  }
  XhttpSettings out;
  auto path = stringAt(xhttp, "path", where, "/");
  if (!path) return path.failure();
  if (path->empty()) *path = "/";
  if (path->front() != '/')
    return fail(where + ".path " + inQuotes(*path) + " must start with \"/\"");
  if (path->find('?') != std::string::npos) {
    return fail(where + ".path " + inQuotes(*path) + ": a query in the path is not supported");
  }
  for (unsigned char c : *path) {
    if (c <= 0x20 || c >= 0x7f) return fail(where + ".path must be printable ASCII without spaces");
  }
  out.path = std::move(*path);
  auto host = stringAt(xhttp, "host", where);
  if (!host) return host.failure();
  if (auto checked = headerValue(*host, where + ".host"); !checked) return checked.failure();
  out.host = std::move(*host);
  auto mode = stringAt(xhttp, "mode", where, "auto");
  if (!mode) return mode.failure();
  if (mode->empty()) *mode = "auto";
  if (*mode != "auto" && *mode != "packet-up" && *mode != "stream-up" && *mode != "stream-one") {
    return fail(where + ".mode " + inQuotes(*mode) +
                " is not supported (auto, packet-up, stream-up, stream-one)");
  }
  out.mode = std::move(*mode);

  json merged = xhttp;
  merged.erase("extra");
  const std::string extraWhere = where + ".extra";
  if (xhttp.contains("extra") && !xhttp.at("extra").is_null()) {
    const json& extra = xhttp.at("extra");
    if (!extra.is_object()) return fail(extraWhere + " must be an object");
    if (auto checked =
            allowKeys(extra,
                      {"headers", "xPaddingBytes", "noGRPCHeader", "noSSEHeader",
                       "scMaxEachPostBytes", "scMinPostsIntervalMs", "scMaxBufferedPosts",
                       "scStreamUpServerSecs", "xmux", "downloadSettings"},
                      extraWhere);
        !checked) {
      return checked.failure();
    }
    for (const auto& [name, value] : extra.items()) merged[name] = value;
  }
  const std::string& at = xhttp.contains("extra") ? extraWhere : where;
  if (merged.contains("downloadSettings")) {
    return fail(at + ".downloadSettings: a separate download connection is not supported");
  }
  const auto headers = objectAt(merged, "headers", at);
  if (!headers) return headers.failure();
  for (const auto& [name, value] : (*headers)->items()) {
    if (!value.is_string()) return fail(at + ".headers." + name + " must be a string");
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
    if (!token) return fail(at + ".headers: " + inQuotes(name) + " is not a header name");
    const std::string text = value.get<std::string>();
    if (auto checked = headerValue(text, at + ".headers." + name); !checked)
      return checked.failure();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "host") {
      if (out.host.empty()) out.host = text;  // "host" wins over the header
      continue;
    }
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
        lower == "te" || lower == "upgrade" || lower == "referer") {
      return fail(at + ".headers: " + inQuotes(name) + " is set by the transport itself");
    }
    out.headers.emplace_back(name, text);
  }
  for (const char* key : {"noGRPCHeader", "noSSEHeader"}) {
    if (auto checked = booleanAt(merged, key, at); !checked) return checked.failure();
  }
  out.noGrpcHeader = merged.value("noGRPCHeader", false);
  auto padding = rangeAt(merged, "xPaddingBytes", at, 0, 8192, out.paddingBytes);
  if (!padding) return padding.failure();
  out.paddingBytes = *padding;
  auto postBytes = rangeAt(merged, "scMaxEachPostBytes", at, 1, 64 << 20, out.maxEachPostBytes);
  if (!postBytes) return postBytes.failure();
  out.maxEachPostBytes = *postBytes;
  auto interval = rangeAt(merged, "scMinPostsIntervalMs", at, 0, 60000, out.minPostsIntervalMs);
  if (!interval) return interval.failure();
  out.minPostsIntervalMs = *interval;
  // What only a server acts on: checked, then left alone.
  for (const char* key : {"scMaxBufferedPosts", "scStreamUpServerSecs"}) {
    if (auto range = rangeAt(merged, key, at, 0, INT32_MAX, {}); !range) return range.failure();
  }
  const auto xmux = objectAt(merged, "xmux", at);
  if (!xmux) return xmux.failure();
  for (const auto& [name, value] : (*xmux)->items()) {
    if (name == "maxConcurrency") {
      auto range = rangeAt(**xmux, "maxConcurrency", at + ".xmux", 0, 1 << 20, {});
      if (!range) return range.failure();
      out.maxConcurrency = static_cast<int>(range->to);
      continue;
    }
    const bool known = name == "maxConnections" || name == "cMaxReuseTimes" ||
                       name == "hMaxRequestTimes" || name == "hMaxReusableSecs" ||
                       name == "hKeepAlivePeriod";
    if (!known) return fail(at + ".xmux: unknown or unsupported field " + inQuotes(name));
    // Zero is each limit's "no limit", which is what this engine does.
    if (auto range = rangeAt(**xmux, name.c_str(), at + ".xmux", 0, 0, {}); !range) {
      return fail(at + ".xmux." + name + " is not supported (only maxConcurrency is)");
    }
  }
  return out;
}

// The stream settings of a "vless" outbound: network, security and their settings.
Result<StreamSettings> readVlessStream(const json& stream, const std::string& streamWhere) {
  if (auto checked =
          allowKeys(stream,
                    {"network", "security", "tlsSettings", "realitySettings", "tcpSettings",
                     "wsSettings", "xhttpSettings", "splithttpSettings", "grpcSettings", "sockopt"},
                    streamWhere);
      !checked) {
    return checked.failure();
  }
  StreamSettings out;
  auto network = stringAt(stream, "network", streamWhere, "tcp");
  if (!network) return network.failure();
  out.network = *network == "raw" ? "tcp" : std::move(*network);
  if (out.network == "splithttp") out.network = "xhttp";  // the older name of the same transport
  const std::string& net = out.network;
  if (net != "tcp" && net != "ws" && net != "grpc" && net != "xhttp") {
    return fail(streamWhere + ": unknown network " + inQuotes(net));
  }
  for (const char* key : {"xhttpSettings", "splithttpSettings"}) {
    if (stream.contains(key) && net != "xhttp") {
      return fail(streamWhere + "." + key + " is given but the network is " + inQuotes(net));
    }
  }
  if (net == "xhttp") {
    if (stream.contains("xhttpSettings") && stream.contains("splithttpSettings")) {
      return fail(streamWhere + ": give xhttpSettings or splithttpSettings, not both");
    }
    const char* key = stream.contains("splithttpSettings") ? "splithttpSettings" : "xhttpSettings";
    const auto xhttp = objectAt(stream, key, streamWhere);
    if (!xhttp) return xhttp.failure();
    auto settings = readXhttpSettings(**xhttp, streamWhere + "." + key);
    if (!settings) return settings.failure();
    out.xhttp = std::move(*settings);
  }
  // Settings of another transport would be ignored: say so instead.
  if (stream.contains("grpcSettings") && net != "grpc") {
    return fail(streamWhere + ".grpcSettings is given but the network is " + inQuotes(net));
  }
  if (net == "grpc") {
    const auto grpc = objectAt(stream, "grpcSettings", streamWhere);
    if (!grpc) return grpc.failure();
    auto settings = readGrpcSettings(**grpc, streamWhere + ".grpcSettings");
    if (!settings) return settings.failure();
    out.grpc = std::move(*settings);
  }
  auto security = stringAt(stream, "security", streamWhere, "none");
  if (!security) return security.failure();
  out.security = security->empty() ? "none" : std::move(*security);
  if (out.security != "none" && out.security != "tls" && out.security != "reality") {
    return fail(streamWhere + ": unknown security " + inQuotes(out.security));
  }
  const std::string tcpWhere = streamWhere + ".tcpSettings";
  const auto tcp = objectAt(stream, "tcpSettings", streamWhere);
  if (!tcp) return tcp.failure();
  if (auto checked = allowKeys(**tcp, {"header"}, tcpWhere); !checked) return checked.failure();
  const auto header = objectAt(**tcp, "header", tcpWhere);
  if (!header) return header.failure();
  const auto headerType = stringAt(**header, "type", tcpWhere + ".header", "none");
  if (!headerType) return headerType.failure();
  if (*headerType != "none") {
    return fail(tcpWhere + ": header type " + inQuotes(*headerType) + " is not supported");
  }
  if (stream.contains("tlsSettings")) {
    const auto tls = objectAt(stream, "tlsSettings", streamWhere);
    if (!tls) return tls.failure();
    auto settings = readTlsSettings(**tls, streamWhere + ".tlsSettings");
    if (!settings) return settings.failure();
    out.tls = std::move(*settings);
  } else if (out.security == "tls") {
    out.tls = TlsSettings{};
  }
  if (stream.contains("realitySettings") && out.security != "reality") {
    return fail(streamWhere + ".realitySettings is given but the security is " +
                inQuotes(out.security));
  }
  if (out.security == "reality") {
    if (net != "tcp" && net != "grpc" && net != "xhttp" && net != "splithttp") {
      return fail(streamWhere + ": security \"reality\" runs on network \"tcp\", \"grpc\" or " +
                  "\"xhttp\", not " + inQuotes(net));
    }
    if (!stream.contains("realitySettings")) {
      return fail(streamWhere + ": security \"reality\" needs realitySettings");
    }
    const auto reality = objectAt(stream, "realitySettings", streamWhere);
    if (!reality) return reality.failure();
    auto settings = readRealitySettings(**reality, streamWhere + ".realitySettings");
    if (!settings) return settings.failure();
    out.reality = std::move(*settings);
  }
  if (stream.contains("wsSettings")) {
    const auto ws = objectAt(stream, "wsSettings", streamWhere);
    if (!ws) return ws.failure();
    auto settings = readWebSocketSettings(**ws, streamWhere + ".wsSettings");
    if (!settings) return settings.failure();
    out.ws = std::move(*settings);
  } else if (net == "ws") {
    out.ws = WebSocketSettings{};
  }
  const auto sockopt = objectAt(stream, "sockopt", streamWhere);
  if (!sockopt) return sockopt.failure();
  auto keepAlive = readSockopt(**sockopt, streamWhere + ".sockopt");
  if (!keepAlive) return keepAlive.failure();
  out.keepAlive = *keepAlive;
  return out;
}

}  // namespace

Result<VlessOutboundSettings> readVlessOutbound(const json& outbound, const std::string& where) {
  if (auto checked = allowKeys(outbound, {"tag", "protocol", "settings", "streamSettings"}, where);
      !checked) {
    return checked.failure();
  }
  VlessOutboundSettings out;
  const auto settings = objectAt(outbound, "settings", where);
  if (!settings) return settings.failure();
  const std::string settingsWhere = where + ".settings";
  if (auto checked = allowKeys(**settings, {"vnext"}, settingsWhere); !checked) {
    return checked.failure();
  }
  const json& vnext = (*settings)->contains("vnext") ? (*settings)->at("vnext") : json();
  if (!vnext.is_array() || vnext.size() != 1 || !vnext[0].is_object()) {
    return fail(settingsWhere + ".vnext must list exactly one server");
  }
  const json& server = vnext[0];
  const std::string serverWhere = settingsWhere + ".vnext[0]";
  if (auto checked = allowKeys(server, {"address", "port", "users"}, serverWhere); !checked) {
    return checked.failure();
  }
  auto address = stringAt(server, "address", serverWhere);
  if (!address) return address.failure();
  out.serverAddress = std::move(*address);
  if (out.serverAddress.empty()) return fail(serverWhere + ": address missing");
  if (!server.contains("port")) return fail(serverWhere + ": port missing");
  const auto port = integerOf(server.at("port"));
  if (!port || *port < 1 || *port > 65535) {
    return fail(serverWhere + ": bad port " + quotedValue(server.at("port")) +
                " (want 1 to 65535)");
  }
  out.serverPort = static_cast<uint16_t>(*port);
  if (!server.contains("users") || !server.at("users").is_array() ||
      server.at("users").size() != 1 || !server.at("users")[0].is_object()) {
    return fail(serverWhere + ".users must list exactly one user");
  }
  const json& user = server.at("users")[0];
  const std::string userWhere = serverWhere + ".users[0]";
  auto flow = checkVlessUser(user, userWhere);
  if (!flow) return flow.failure();

  const auto stream = objectAt(outbound, "streamSettings", where);
  if (!stream) return stream.failure();
  auto streamSettings = readVlessStream(**stream, where + ".streamSettings");
  if (!streamSettings) return streamSettings.failure();
  out.stream = std::move(*streamSettings);
  if (auto carried = checkFlowCarrier(*flow, out.stream, userWhere); !carried) {
    return carried.failure();
  }
  out.flow = std::move(*flow);
  // The id last: every refusal above names a layer, which is more useful than a bad id.
  const auto id = stringAt(user, "id", userWhere);
  if (!id) return id.failure();
  const auto uuid = parseUuid(*id);
  if (!uuid) return fail(userWhere + ": id " + inQuotes(*id) + " is not a valid user id");
  out.userId = *uuid;
  return out;
}

Result<Config> readConfig(std::string_view bytes) {
  if (bytes.size() > kMaxConfigBytes) {
    return fail("configuration is " + std::to_string(bytes.size()) + " bytes, more than the " +
                std::to_string(kMaxConfigBytes) + " this engine reads");
  }
  // JSON text never holds a raw NUL; the parser would stop there and ignore what follows.
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    return fail("configuration is not JSON: a NUL byte at offset " + std::to_string(nul));
  }
  // The parser reports malformed text by throwing; nothing else in the readers throws. Nesting is
  // bounded so that copying, quoting and destroying a value never exhausts the stack.
  struct TooDeep {};
  json document;
  try {
    document = json::parse(bytes.begin(), bytes.end(), [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxConfigDepth) throw TooDeep{};
      return true;
    });
  } catch (const json::exception& error) {
    // parse_error for malformed text, out_of_range for a number too large for a double.
    return fail(std::string("configuration is not JSON: ") + error.what());
  } catch (const TooDeep&) {
    return fail("configuration nests deeper than " + std::to_string(kMaxConfigDepth) + " levels");
  }
  if (!document.is_object()) return fail("configuration is not a JSON object");
  Config config;
  if (auto checked = allowKeys(
          document, {"log", "api", "stats", "policy", "dns", "inbounds", "outbounds", "routing"},
          "configuration");
      !checked) {
    return checked.failure();
  }
  const auto log = objectAt(document, "log", "configuration");
  if (!log) return log.failure();
  auto logConfig = readLog(**log);
  if (!logConfig) return logConfig.failure();
  config.log = std::move(*logConfig);
  const auto policy = objectAt(document, "policy", "configuration");
  if (!policy) return policy.failure();
  auto policyConfig = readPolicy(**policy);
  if (!policyConfig) return policyConfig.failure();
  config.policy = *policyConfig;
  const auto dns = objectAt(document, "dns", "configuration");
  if (!dns) return dns.failure();
  auto dnsConfig = readDns(**dns, config.notes);
  if (!dnsConfig) return dnsConfig.failure();
  config.dns = std::move(*dnsConfig);
  const auto api = objectAt(document, "api", "configuration");
  if (!api) return api.failure();
  if (auto checked = allowKeys(**api, {"tag", "services"}, "api"); !checked) {
    return checked.failure();
  }
  if (!(*api)->empty()) {
    config.notes.push_back("api: the statistics service is not provided; its traffic is closed");
  }
  const auto stats = objectAt(document, "stats", "configuration");
  if (!stats) return stats.failure();
  if (auto checked = allowKeys(**stats, {}, "stats"); !checked) return checked.failure();

  std::set<std::string> inboundTags;
  if (document.contains("inbounds")) {
    const json& inbounds = document.at("inbounds");
    if (!inbounds.is_array()) return fail("inbounds must be a list");
    for (size_t i = 0; i < inbounds.size(); ++i) {
      auto inbound = readInbound(inbounds[i], i, inboundTags, config.notes);
      if (!inbound) return inbound.failure();
      config.inbounds.push_back(std::move(*inbound));
    }
  }
  if (std::count_if(config.inbounds.begin(), config.inbounds.end(),
                    [](const auto& inbound) { return inbound.kind == InboundKind::tun; }) > 1) {
    return fail("inbounds: more than one tun inbound");
  }
  std::set<std::string> outboundTags;
  if (!document.contains("outbounds") || !document.at("outbounds").is_array() ||
      document.at("outbounds").empty()) {
    return fail("outbounds must be a non-empty list");
  }
  const json& outbounds = document.at("outbounds");
  for (size_t i = 0; i < outbounds.size(); ++i) {
    auto outbound = readOutbound(outbounds[i], i, outboundTags);
    if (!outbound) return outbound.failure();
    config.outbounds.push_back(std::move(*outbound));
  }
  const auto routing = objectAt(document, "routing", "configuration");
  if (!routing) return routing.failure();
  auto router = readRouting(**routing, inboundTags, outboundTags, config.outbounds.front().tag);
  if (!router) return router.failure();
  config.router = std::move(*router);
  return config;
}

}  // namespace engine::core
