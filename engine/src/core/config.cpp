#include "core/config.h"

#include <algorithm>
#include <set>

#include "core/json_read.h"

namespace engine::core {
namespace {

using nlohmann::json;

// Thrown inside the readers only; readConfig turns it into the refusal text.
struct Refusal {
  std::string text;
};

[[noreturn]] void refuse(const std::string& text) {
  throw Refusal{text};
}

void allowKeys(const json& object, std::initializer_list<std::string_view> allowed,
               const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      refuse(where + ": unknown or unsupported field " + inQuotes(key));
    }
  }
}

const json& objectAt(const json& parent, const char* key, const std::string& where) {
  static const json empty = json::object();
  if (!parent.contains(key) || parent.at(key).is_null()) return empty;
  const json& value = parent.at(key);
  if (!value.is_object()) refuse(where + "." + key + " must be an object");
  return value;
}

std::string stringAt(const json& parent, const char* key, const std::string& where,
                     const std::string& fallback = {}) {
  if (!parent.contains(key) || parent.at(key).is_null()) return fallback;
  const json& value = parent.at(key);
  if (!value.is_string()) refuse(where + "." + key + " must be a string");
  return value.get<std::string>();
}

std::optional<int64_t> integerAt(const json& parent, const char* key, const std::string& where,
                                 int64_t min, int64_t max) {
  if (!parent.contains(key) || parent.at(key).is_null()) return std::nullopt;
  const auto number = integerOf(parent.at(key));
  if (!number || *number < min || *number > max) {
    refuse(where + "." + key + " must be an integer from " + std::to_string(min) + " to " +
           std::to_string(max) + ", got " + parent.at(key).dump());
  }
  return number;
}

void booleanAt(const json& parent, const char* key, const std::string& where) {
  if (parent.contains(key) && !parent.at(key).is_boolean()) {
    refuse(where + "." + key + " must be a boolean");
  }
}

LogConfig readLog(const json& log) {
  allowKeys(log, {"loglevel", "access", "error", "dnsLog", "maskAddress"}, "log");
  LogConfig out;
  const std::string level = stringAt(log, "loglevel", "log", "warning");
  if (level != "debug" && level != "info" && level != "warning" && level != "error" &&
      level != "none") {
    refuse("log.loglevel " + inQuotes(level) + " is not one of debug, info, warning, error, none");
  }
  out.level = logLevelNamed(level);
  out.errorPath = stringAt(log, "error", "log");
  out.accessPath = stringAt(log, "access", "log");
  if (out.errorPath == "none") out.errorPath.clear();
  if (out.accessPath == "none") out.accessPath.clear();
  booleanAt(log, "dnsLog", "log");
  if (log.contains("maskAddress") && log.at("maskAddress") != "" &&
      log.at("maskAddress") != "quarter" && log.at("maskAddress") != "half" &&
      log.at("maskAddress") != "full") {
    refuse("log.maskAddress must be \"quarter\", \"half\" or \"full\"");
  }
  return out;
}

Policy readPolicy(const json& policy) {
  allowKeys(policy, {"levels", "system"}, "policy");
  Policy out;
  const json& levels = objectAt(policy, "levels", "policy");
  for (const auto& [name, level] : levels.items()) {
    const std::string where = "policy.levels." + name;
    if (!level.is_object()) refuse(where + " must be an object");
    allowKeys(level,
              {"handshake", "connIdle", "uplinkOnly", "downlinkOnly", "statsUserUplink",
               "statsUserDownlink", "statsUserOnline", "bufferSize"},
              where);
    const int64_t day = 24 * 3600;
    const auto handshake = integerAt(level, "handshake", where, 0, day);
    const auto connIdle = integerAt(level, "connIdle", where, 0, day);
    const auto uplinkOnly = integerAt(level, "uplinkOnly", where, 0, day);
    const auto downlinkOnly = integerAt(level, "downlinkOnly", where, 0, day);
    const auto bufferSize = integerAt(level, "bufferSize", where, 0, Policy::kMaxBufferKiB);
    booleanAt(level, "statsUserUplink", where);
    booleanAt(level, "statsUserDownlink", where);
    booleanAt(level, "statsUserOnline", where);
    if (name != "0") continue;  // every inbound here runs at user level 0
    if (handshake) out.handshake = std::chrono::seconds(*handshake);
    if (connIdle) out.connIdle = std::chrono::seconds(*connIdle);
    if (uplinkOnly) out.uplinkOnly = std::chrono::seconds(*uplinkOnly);
    if (downlinkOnly) out.downlinkOnly = std::chrono::seconds(*downlinkOnly);
    if (bufferSize) out.bufferBytes = static_cast<size_t>(*bufferSize) * 1024;
  }
  const json& system = objectAt(policy, "system", "policy");
  allowKeys(system,
            {"statsInboundUplink", "statsInboundDownlink", "statsOutboundUplink",
             "statsOutboundDownlink"},
            "policy.system");
  for (const auto& [key, value] : system.items()) booleanAt(system, key.c_str(), "policy.system");
  return out;
}

std::vector<asio::ip::address> hostAddresses(const json& value, const std::string& where) {
  std::vector<std::string> texts;
  if (value.is_string()) {
    texts.push_back(value.get<std::string>());
  } else if (value.is_array() && !value.empty()) {
    for (const auto& element : value) {
      if (!element.is_string()) refuse(where + " must be an IP address or a list of them");
      texts.push_back(element.get<std::string>());
    }
  } else {
    refuse(where + " must be an IP address or a list of them");
  }
  std::vector<asio::ip::address> out;
  for (const auto& text : texts) {
    std::error_code error;
    const auto address = asio::ip::make_address(text, error);
    if (error)
      refuse(where + ": " + inQuotes(text) + " is not an IP address (names are not supported)");
    out.push_back(address);
  }
  return out;
}

DnsConfig readDns(const json& dns, std::vector<std::string>& notes) {
  allowKeys(dns, {"servers", "queryStrategy", "hosts", "tag", "disableCache"}, "dns");
  DnsConfig out;
  if (dns.contains("servers")) {
    const json& servers = dns.at("servers");
    if (!servers.is_array()) refuse("dns.servers must be a list");
    for (const auto& server : servers) {
      if (!server.is_string()) refuse("dns.servers: only address strings are supported");
    }
    notes.push_back("dns: names are resolved by the system resolver; dns.servers are not queried");
  }
  const std::string strategy = stringAt(dns, "queryStrategy", "dns", "UseIP");
  if (strategy == "UseIP") {
    out.strategy = QueryStrategy::useIp;
  } else if (strategy == "UseIPv4") {
    out.strategy = QueryStrategy::useIpv4;
  } else if (strategy == "UseIPv6") {
    out.strategy = QueryStrategy::useIpv6;
  } else {
    refuse("dns.queryStrategy " + inQuotes(strategy) + " is not UseIP, UseIPv4 or UseIPv6");
  }
  booleanAt(dns, "disableCache", "dns");
  for (const auto& [key, value] : objectAt(dns, "hosts", "dns").items()) {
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
      refuse(where + ": only plain names, \"domain:\" and \"full:\" keys are supported");
    }
    if (name.empty()) refuse(where + ": empty name");
    entry.name = name;
    entry.addresses = hostAddresses(value, where);
    out.hosts.push_back(std::move(entry));
  }
  return out;
}

asio::ip::address listenAddress(const json& inbound, const std::string& where) {
  const std::string text = stringAt(inbound, "listen", where, "127.0.0.1");
  std::error_code error;
  const auto address = asio::ip::make_address(text, error);
  if (error) refuse(where + ": listen address " + inQuotes(text) + " is not an IP address");
  return address;
}

void checkSniffing(const json& inbound, const std::string& where, std::vector<std::string>& notes) {
  const json& sniffing = objectAt(inbound, "sniffing", where);
  if (sniffing.empty()) return;
  allowKeys(sniffing, {"enabled", "destOverride", "routeOnly", "metadataOnly", "domainsExcluded"},
            where + ".sniffing");
  booleanAt(sniffing, "enabled", where + ".sniffing");
  notes.push_back(where + ": sniffing is not done by this engine; destinations are used as given");
}

InboundConfig readInbound(const json& inbound, size_t index, std::set<std::string>& tags,
                          std::vector<std::string>& notes) {
  std::string where = "inbound " + std::to_string(index);
  if (!inbound.is_object()) refuse(where + " must be an object");
  const std::string tag = stringAt(inbound, "tag", where);
  if (!tag.empty()) {
    where = "inbound " + inQuotes(tag);
    if (!tags.insert(tag).second) refuse(where + ": duplicate tag");
  }
  const std::string protocol = stringAt(inbound, "protocol", where);
  InboundConfig out;
  out.tag = tag;
  const json& settings = objectAt(inbound, "settings", where);
  const std::string settingsWhere = where + ".settings";
  if (protocol == "tun") {
    allowKeys(inbound, {"tag", "protocol", "settings", "sniffing"}, where);
    allowKeys(settings, {"name", "mtu", "gateway", "dns", "userLevel", "autoRoute"}, settingsWhere);
    out.kind = InboundKind::tun;
    out.mtu =
        static_cast<int>(integerAt(settings, "mtu", settingsWhere, 576, 65535).value_or(1500));
    integerAt(settings, "userLevel", settingsWhere, 0, 0);
    stringAt(settings, "name", settingsWhere);
    for (const char* key : {"gateway", "dns"}) {
      if (settings.contains(key) && !settings.at(key).is_array()) {
        refuse(settingsWhere + "." + key + " must be a list");
      }
    }
  } else if (protocol == "socks" || protocol == "http") {
    allowKeys(inbound, {"tag", "protocol", "listen", "port", "settings", "sniffing"}, where);
    out.kind = protocol == "socks" ? InboundKind::socks : InboundKind::http;
    out.listen = listenAddress(inbound, where);
    if (!inbound.contains("port")) refuse(where + ": port missing");
    const auto port = integerOf(inbound.at("port"));
    if (!port || *port < 1 || *port > 65535) {
      refuse(where + ": bad port " + inbound.at("port").dump() + " (want 1 to 65535)");
    }
    out.port = static_cast<uint16_t>(*port);
    if (protocol == "socks") {
      allowKeys(settings, {"auth", "udp", "ip", "userLevel"}, settingsWhere);
      const std::string auth = stringAt(settings, "auth", settingsWhere, "noauth");
      if (auth != "noauth") {
        refuse(settingsWhere + ".auth " + inQuotes(auth) + " is not supported (only \"noauth\")");
      }
      booleanAt(settings, "udp", settingsWhere);
      stringAt(settings, "ip", settingsWhere);
      integerAt(settings, "userLevel", settingsWhere, 0, 0);
      if (settings.value("udp", false)) {
        notes.push_back(where + ": UDP ASSOCIATE is answered \"command not supported\" for now");
      }
    } else {
      allowKeys(settings, {"userLevel", "timeout"}, settingsWhere);
      integerAt(settings, "userLevel", settingsWhere, 0, 0);
      integerAt(settings, "timeout", settingsWhere, 0, 24 * 3600);
    }
  } else if (protocol == "dokodemo-door") {
    allowKeys(inbound, {"tag", "protocol", "listen", "port", "settings", "sniffing"}, where);
    allowKeys(settings, {"address", "port", "network", "userLevel"}, settingsWhere);
    stringAt(settings, "address", settingsWhere);
    out.kind = InboundKind::door;
  } else if (protocol.empty()) {
    refuse(where + ": protocol missing");
  } else {
    refuse(where + ": unknown inbound protocol " + inQuotes(protocol));
  }
  checkSniffing(inbound, where, notes);
  return out;
}

KeepAlive readSockopt(const json& sockopt, const std::string& where) {
  allowKeys(sockopt, {"tcpKeepAliveIdle", "tcpKeepAliveInterval"}, where);
  KeepAlive out;
  if (auto idle = integerAt(sockopt, "tcpKeepAliveIdle", where, 0, 86400)) {
    out.idleSeconds = static_cast<int>(*idle);
  }
  if (auto interval = integerAt(sockopt, "tcpKeepAliveInterval", where, 0, 86400)) {
    out.intervalSeconds = static_cast<int>(*interval);
  }
  return out;
}

OutboundConfig readOutbound(const json& outbound, size_t index, std::set<std::string>& tags) {
  std::string where = "outbound " + std::to_string(index);
  if (!outbound.is_object()) refuse(where + " must be an object");
  OutboundConfig out;
  out.tag = stringAt(outbound, "tag", where);
  if (!out.tag.empty()) {
    where = "outbound " + inQuotes(out.tag);
    if (!tags.insert(out.tag).second) refuse(where + ": duplicate tag");
  }
  const std::string protocol = stringAt(outbound, "protocol", where);
  const json& settings = objectAt(outbound, "settings", where);
  const std::string settingsWhere = where + ".settings";
  if (protocol == "freedom") {
    allowKeys(outbound, {"tag", "protocol", "settings", "streamSettings"}, where);
    allowKeys(settings, {"domainStrategy", "userLevel"}, settingsWhere);
    FreedomConfig freedom;
    const std::string strategy = stringAt(settings, "domainStrategy", settingsWhere, "AsIs");
    if (strategy == "AsIs") {
      freedom.strategy = FreedomStrategy::asIs;
    } else if (strategy == "UseIP") {
      freedom.strategy = FreedomStrategy::useIp;
    } else if (strategy == "UseIPv4") {
      freedom.strategy = FreedomStrategy::useIpv4;
    } else if (strategy == "UseIPv6") {
      freedom.strategy = FreedomStrategy::useIpv6;
    } else {
      refuse(settingsWhere + ".domainStrategy " + inQuotes(strategy) +
             " is not supported (AsIs, UseIP, UseIPv4, UseIPv6)");
    }
    const json& stream = objectAt(outbound, "streamSettings", where);
    allowKeys(stream, {"sockopt"}, where + ".streamSettings");
    freedom.keepAlive = readSockopt(objectAt(stream, "sockopt", where + ".streamSettings"),
                                    where + ".streamSettings.sockopt");
    out.settings = freedom;
  } else if (protocol == "blackhole") {
    allowKeys(outbound, {"tag", "protocol", "settings"}, where);
    allowKeys(settings, {"response"}, settingsWhere);
    const json& response = objectAt(settings, "response", settingsWhere);
    const std::string type = stringAt(response, "type", settingsWhere + ".response", "none");
    if (type != "none")
      refuse(settingsWhere + ".response type " + inQuotes(type) + " is not supported");
    out.settings = BlackholeConfig{};
  } else if (protocol == "vless") {
    auto vless = readVlessOutbound(outbound, where);
    if (!vless.settings) refuse(vless.error);
    out.settings = std::move(*vless.settings);
  } else if (protocol.empty()) {
    refuse(where + ": protocol missing");
  } else {
    refuse(where + ": unknown outbound protocol " + inQuotes(protocol));
  }
  return out;
}

Router readRouting(const json& routing, const std::set<std::string>& inboundTags,
                   const std::set<std::string>& outboundTags, const std::string& defaultTag) {
  allowKeys(routing, {"domainStrategy", "rules"}, "routing");
  DomainStrategy strategy = DomainStrategy::asIs;
  const std::string strategyName = stringAt(routing, "domainStrategy", "routing", "AsIs");
  if (strategyName == "AsIs") {
    strategy = DomainStrategy::asIs;
  } else if (strategyName == "IPIfNonMatch") {
    strategy = DomainStrategy::ipIfNonMatch;
  } else if (strategyName == "IPOnDemand") {
    strategy = DomainStrategy::ipOnDemand;
  } else {
    refuse("routing.domainStrategy " + inQuotes(strategyName) +
           " is not AsIs, IPIfNonMatch or IPOnDemand");
  }
  std::vector<Rule> rules;
  if (routing.contains("rules")) {
    const json& list = routing.at("rules");
    if (!list.is_array()) refuse("routing.rules must be a list");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string where = "routing rule " + std::to_string(i + 1);
      auto compiled = compileRule(list[i], where);
      if (!compiled.rule) refuse(compiled.error);
      const Rule& rule = *compiled.rule;
      for (const auto& tag : rule.inboundTags) {
        if (!inboundTags.count(tag)) refuse(where + ": unknown inbound tag " + inQuotes(tag));
      }
      if (rule.outboundTag != "api" && !outboundTags.count(rule.outboundTag)) {
        refuse(where + ": unknown outbound tag " + inQuotes(rule.outboundTag));
      }
      rules.push_back(std::move(*compiled.rule));
    }
  }
  return Router(std::move(rules), strategy, defaultTag);
}

}  // namespace

VlessOutcome readVlessOutbound(const json& outbound, const std::string& where) {
  try {
    allowKeys(outbound, {"tag", "protocol", "settings", "streamSettings"}, where);
    VlessOutboundSettings out;
    const json& settings = objectAt(outbound, "settings", where);
    const std::string settingsWhere = where + ".settings";
    allowKeys(settings, {"vnext"}, settingsWhere);
    if (!settings.contains("vnext") || !settings.at("vnext").is_array() ||
        settings.at("vnext").size() != 1 || !settings.at("vnext")[0].is_object()) {
      refuse(settingsWhere + ".vnext must list exactly one server");
    }
    const json& server = settings.at("vnext")[0];
    const std::string serverWhere = settingsWhere + ".vnext[0]";
    allowKeys(server, {"address", "port", "users"}, serverWhere);
    out.serverAddress = stringAt(server, "address", serverWhere);
    if (out.serverAddress.empty()) refuse(serverWhere + ": address missing");
    if (!server.contains("port")) refuse(serverWhere + ": port missing");
    const auto port = integerOf(server.at("port"));
    if (!port || *port < 1 || *port > 65535) {
      refuse(serverWhere + ": bad port " + server.at("port").dump() + " (want 1 to 65535)");
    }
    out.serverPort = static_cast<uint16_t>(*port);
    if (!server.contains("users") || !server.at("users").is_array() ||
        server.at("users").size() != 1 || !server.at("users")[0].is_object()) {
      refuse(serverWhere + ".users must list exactly one user");
    }
    const json& user = server.at("users")[0];
    const std::string userWhere = serverWhere + ".users[0]";
    allowKeys(user, {"id", "encryption", "flow", "level", "email"}, userWhere);
    const std::string flow = stringAt(user, "flow", userWhere);
    if (!flow.empty()) refuse(userWhere + ": flow " + inQuotes(flow) + " is not supported yet");
    const std::string encryption = stringAt(user, "encryption", userWhere, "none");
    if (encryption != "none") {
      refuse(userWhere + ": encryption " + inQuotes(encryption) +
             " is not supported (only \"none\")");
    }
    integerAt(user, "level", userWhere, 0, 0);
    stringAt(user, "email", userWhere);

    const json& stream = objectAt(outbound, "streamSettings", where);
    const std::string streamWhere = where + ".streamSettings";
    allowKeys(stream,
              {"network", "security", "tlsSettings", "realitySettings", "tcpSettings", "wsSettings",
               "xhttpSettings", "splithttpSettings", "grpcSettings", "sockopt"},
              streamWhere);
    out.stream.network = stringAt(stream, "network", streamWhere, "tcp");
    if (out.stream.network == "raw") out.stream.network = "tcp";
    const std::string& network = out.stream.network;
    if (network == "xhttp" || network == "splithttp" || network == "grpc") {
      refuse(streamWhere + ": network " + inQuotes(network) + " is not supported yet");
    }
    if (network != "tcp" && network != "ws") {
      refuse(streamWhere + ": unknown network " + inQuotes(network));
    }
    for (const char* key : {"xhttpSettings", "splithttpSettings", "grpcSettings"}) {
      if (stream.contains(key)) {
        refuse(streamWhere + "." + key + " is not supported yet (network " + network + ")");
      }
    }
    out.stream.security = stringAt(stream, "security", streamWhere, "none");
    if (out.stream.security.empty()) out.stream.security = "none";
    const std::string& security = out.stream.security;
    if (security == "reality" || stream.contains("realitySettings")) {
      refuse(streamWhere + ": security \"reality\" is not supported yet");
    }
    if (security != "none" && security != "tls") {
      refuse(streamWhere + ": unknown security " + inQuotes(security));
    }
    const json& tcp = objectAt(stream, "tcpSettings", streamWhere);
    allowKeys(tcp, {"header"}, streamWhere + ".tcpSettings");
    const std::string headerType = stringAt(objectAt(tcp, "header", streamWhere + ".tcpSettings"),
                                            "type", streamWhere + ".tcpSettings.header", "none");
    if (headerType != "none") {
      refuse(streamWhere + ".tcpSettings: header type " + inQuotes(headerType) +
             " is not supported");
    }
    if (stream.contains("tlsSettings")) {
      const json& tls = objectAt(stream, "tlsSettings", streamWhere);
      const std::string tlsWhere = streamWhere + ".tlsSettings";
      allowKeys(tls, {"serverName", "alpn", "fingerprint", "allowInsecure"}, tlsWhere);
      if (tls.contains("allowInsecure") && tls.at("allowInsecure") != false) {
        refuse(tlsWhere + ".allowInsecure is not supported (certificates are always verified)");
      }
      TlsSettings settingsOut;
      settingsOut.serverName = stringAt(tls, "serverName", tlsWhere);
      settingsOut.fingerprint = stringAt(tls, "fingerprint", tlsWhere);
      if (tls.contains("alpn")) {
        if (!tls.at("alpn").is_array()) refuse(tlsWhere + ".alpn must be a list of strings");
        for (const auto& protocol : tls.at("alpn")) {
          if (!protocol.is_string()) refuse(tlsWhere + ".alpn must be a list of strings");
          settingsOut.alpn.push_back(protocol.get<std::string>());
        }
      }
      out.stream.tls = settingsOut;
    } else if (security == "tls") {
      out.stream.tls = TlsSettings{};
    }
    if (stream.contains("wsSettings")) {
      const json& ws = objectAt(stream, "wsSettings", streamWhere);
      const std::string wsWhere = streamWhere + ".wsSettings";
      allowKeys(ws, {"path", "headers", "host"}, wsWhere);
      WebSocketSettings wsOut;
      wsOut.path = stringAt(ws, "path", wsWhere, "/");
      if (wsOut.path.empty()) wsOut.path = "/";
      wsOut.host = stringAt(ws, "host", wsWhere);
      const json& headers = objectAt(ws, "headers", wsWhere);
      for (const auto& [name, value] : headers.items()) {
        if (name != "Host" && name != "host") {
          refuse(wsWhere + ".headers: only \"Host\" is supported, got " + inQuotes(name));
        }
        if (!value.is_string()) refuse(wsWhere + ".headers.Host must be a string");
        if (wsOut.host.empty()) wsOut.host = value.get<std::string>();
      }
      out.stream.ws = wsOut;
    } else if (network == "ws") {
      out.stream.ws = WebSocketSettings{};
    }
    out.stream.keepAlive =
        readSockopt(objectAt(stream, "sockopt", streamWhere), streamWhere + ".sockopt");
    // The id last: every refusal above names a layer, which is more useful than a bad id.
    const std::string id = stringAt(user, "id", userWhere);
    const auto uuid = parseUuid(id);
    if (!uuid) refuse(userWhere + ": id " + inQuotes(id) + " is not a valid user id");
    out.userId = *uuid;
    return {std::move(out), {}};
  } catch (const Refusal& refusal) {
    return {std::nullopt, refusal.text};
  }
}

ConfigOutcome readConfig(std::string_view bytes) {
  json document;
  try {
    document = json::parse(bytes.begin(), bytes.end());
  } catch (const json::parse_error& error) {
    return {std::nullopt, std::string("configuration is not JSON: ") + error.what()};
  }
  if (!document.is_object()) return {std::nullopt, "configuration is not a JSON object"};
  try {
    Config config;
    allowKeys(document,
              {"log", "api", "stats", "policy", "dns", "inbounds", "outbounds", "routing"},
              "configuration");
    config.log = readLog(objectAt(document, "log", "configuration"));
    config.policy = readPolicy(objectAt(document, "policy", "configuration"));
    config.dns = readDns(objectAt(document, "dns", "configuration"), config.notes);
    const json& api = objectAt(document, "api", "configuration");
    allowKeys(api, {"tag", "services"}, "api");
    if (!api.empty()) {
      config.notes.push_back("api: the statistics service is not provided; its traffic is closed");
    }
    allowKeys(objectAt(document, "stats", "configuration"), {}, "stats");

    std::set<std::string> inboundTags;
    if (document.contains("inbounds")) {
      const json& inbounds = document.at("inbounds");
      if (!inbounds.is_array()) refuse("inbounds must be a list");
      for (size_t i = 0; i < inbounds.size(); ++i) {
        config.inbounds.push_back(readInbound(inbounds[i], i, inboundTags, config.notes));
      }
    }
    if (std::count_if(config.inbounds.begin(), config.inbounds.end(),
                      [](const auto& inbound) { return inbound.kind == InboundKind::tun; }) > 1) {
      refuse("inbounds: more than one tun inbound");
    }
    std::set<std::string> outboundTags;
    if (!document.contains("outbounds") || !document.at("outbounds").is_array() ||
        document.at("outbounds").empty()) {
      refuse("outbounds must be a non-empty list");
    }
    const json& outbounds = document.at("outbounds");
    for (size_t i = 0; i < outbounds.size(); ++i) {
      config.outbounds.push_back(readOutbound(outbounds[i], i, outboundTags));
    }
    config.router = readRouting(objectAt(document, "routing", "configuration"), inboundTags,
                                outboundTags, config.outbounds.front().tag);
    return {std::move(config), {}};
  } catch (const Refusal& refusal) {
    return {std::nullopt, refusal.text};
  }
}

}  // namespace engine::core
