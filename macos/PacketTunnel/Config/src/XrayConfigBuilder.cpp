#include "XrayConfigBuilder.h"

#include <algorithm>
#include <set>

#include "BoundedJson.h"
#include "IPv4Text.h"
#include "TunnelInterface.h"
#include "platform/product_settings.h"
#include "platform/system_log.h"

namespace XrayConfigBuilder {

using nlohmann::json;

namespace {

const std::vector<std::string>& privateRanges() {
  static const std::vector<std::string> ranges = {
      "0.0.0.0/8",     "10.0.0.0/8",     "127.0.0.0/8", "169.254.0.0/16",
      "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4"};
  return ranges;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

json buildProxyOutbound(const ParsedVless& parsed, const std::string& address,
                        json streamSettings) {
  json user = {{"id", parsed.uuid}, {"encryption", "none"}};
  if (!parsed.flow.empty()) user["flow"] = parsed.flow;
  json server = {{"address", address}, {"port", parsed.port}, {"users", json::array({user})}};
  return {{"protocol", "vless"},
          {"tag", "proxy"},
          {"settings", {{"vnext", json::array({server})}}},
          {"streamSettings", std::move(streamSettings)}};
}

}  // namespace

std::string ValidationError::description() const {
  switch (kind_) {
    case Kind::wrongTransport:
      return "Xray requires tcp/xhttp/splithttp, got " + detail_;
    case Kind::unsupportedMode:
      return "unsupported XHTTP mode: " + detail_;
    case Kind::unsupportedSecurity:
      return "unsupported security: " + detail_;
    case Kind::malformedURI:
      return "malformed VLESS URI";
    case Kind::invalidPath:
      return "XHTTP path must start with /";
    case Kind::missingRealityParameters:
      return "Reality requires sni and pbk";
    case Kind::missingTLSName:
      return "TLS requires sni";
    case Kind::invalidExtra:
      return "invalid JSON in XHTTP extra";
  }
  return {};
}

std::vector<std::string> resolveIPv4(const std::string& hostname) {
  return IPv4Text::resolve(hostname);
}

std::string resolveOutboundAddress(const std::string& host) {
  if (IPv4Text::isLiteral(host)) return host;
  auto addresses = resolveIPv4(host);
  if (addresses.empty()) return host;
  return *std::min_element(addresses.begin(), addresses.end());
}

std::vector<std::string> directRouteCIDRs(const std::string& host, const std::string& resolved) {
  std::set<std::string> cidrs;
  if (IPv4Text::isLiteral(host)) cidrs.insert(host + "/32");
  if (IPv4Text::isLiteral(resolved)) cidrs.insert(resolved + "/32");
  for (const auto& address : resolveIPv4(host)) cidrs.insert(address + "/32");
  return {cidrs.begin(), cidrs.end()};
}

json buildTunInbound(int mtu) {
  return {{"tag", "tun-in"},
          {"protocol", "tun"},
          {"settings",
           {{"name", "xray0"},
            {"mtu", mtu},
            {"gateway", {TunnelInterface::ipv4Gateway(), TunnelInterface::ipv6Gateway()}},
            {"dns", TunnelInterface::dnsServers},
            {"userLevel", 0}}},
          {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}}}};
}

json buildSocksHealthCheckInbound() {
  return {{"tag", "health-check-in"},
          {"listen", "127.0.0.1"},
          {"port", defaultSocksPort},
          {"protocol", "socks"},
          {"settings", {{"auth", "noauth"}, {"udp", true}}}};
}

json buildProxyInbounds(const BuildMode& mode) {
  json inbounds = json::array();
  if (mode.socks) {
    inbounds.push_back({{"tag", "socks-in"},
                        {"listen", mode.socks->address},
                        {"port", mode.socks->port},
                        {"protocol", "socks"},
                        {"settings", {{"auth", "noauth"}, {"udp", true}}}});
  }
  if (mode.http) {
    inbounds.push_back({{"tag", "http-in"},
                        {"listen", mode.http->address},
                        {"port", mode.http->port},
                        {"protocol", "http"},
                        {"settings", json::object()}});
  }
  return inbounds;
}

json buildPolicy() {
  return {{"levels",
           {{"0",
             {{"handshake", 4},
              {"connIdle", 120},
              {"uplinkOnly", 2},
              {"downlinkOnly", 5},
              {"statsUserUplink", false},
              {"statsUserDownlink", false},
              {"bufferSize", 8}}}}},
          {"system",
           {{"statsInboundUplink", false},
            {"statsInboundDownlink", false},
            {"statsOutboundUplink", false},
            {"statsOutboundDownlink", false}}}};
}

json buildDNS(const std::string& serverHost, const std::string& serverAddress) {
  json dns = {{"servers", {"8.8.8.8", "1.1.1.1", "8.8.4.4"}}, {"queryStrategy", "UseIPv4"}};
  if (!IPv4Text::isLiteral(serverHost) && IPv4Text::isLiteral(serverAddress)) {
    dns["hosts"] = {{"domain:" + serverHost, serverAddress}};
  }
  return dns;
}

json buildRouting(const std::vector<std::string>& serverDirectIPs) {
  json rules = json::array();
  if (!serverDirectIPs.empty()) {
    rules.push_back({{"type", "field"}, {"ip", serverDirectIPs}, {"outboundTag", "direct"}});
  }
  rules.push_back({{"type", "field"}, {"ip", privateRanges()}, {"outboundTag", "direct"}});
  json vendorDomains = json::array();
  for (const auto& domain : platform::productSettings().vendorServiceDomains) {
    vendorDomains.push_back("domain:" + domain);
  }
  rules.push_back({{"type", "field"}, {"domain", vendorDomains}, {"outboundTag", "direct"}});
  rules.push_back({{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}});
  return {{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}};
}

std::optional<std::string> build(std::string_view vlessUri, BuildMode mode) {
  auto parsed = VlessConfigConverter::parseVlessURI(vlessUri);
  if (!parsed) {
    platform::systemLog("❌ [XrayConfig] Не удалось распарсить VLESS URI");
    return std::nullopt;
  }
  if (!isSupportedTransport(parsed->network)) {
    platform::systemLog("❌ [XrayConfig] engine=xray ожидает tcp/xhttp/splithttp, получен " +
                        parsed->network);
    return std::nullopt;
  }
  if (validateTransportError(*parsed)) return std::nullopt;

  const std::string address = resolveOutboundAddress(parsed->host);
  const std::vector<std::string> directIPs = directRouteCIDRs(parsed->host, address);
  auto streamSettings = buildStreamSettings(*parsed);
  if (!streamSettings) return std::nullopt;

  json document = {
      {"log", buildLog()},
      {"policy", buildPolicy()},
      {"dns", buildDNS(parsed->host, address)},
      {"inbounds", mode.isProxy()
                       ? buildProxyInbounds(mode)
                       : json::array({buildTunInbound(mode.mtu), buildSocksHealthCheckInbound()})},
      {"outbounds",
       json::array({buildProxyOutbound(*parsed, address, std::move(*streamSettings)),
                    {{"protocol", "freedom"}, {"tag", "direct"}, {"settings", json::object()}},
                    {{"protocol", "blackhole"}, {"tag", "block"}, {"settings", json::object()}}})},
      {"routing", buildRouting(directIPs)},
  };
  auto text = BoundedJson::serialize(document);
  if (!text) return std::nullopt;

  platform::systemLog(
      std::string(mode.isProxy() ? "🔵 [XrayConfig] proxy for " : "🔵 [XrayConfig] TUN for ") +
      address + ":" + std::to_string(parsed->port) + " [" + parsed->network + "/" +
      parsed->security + "] uplinkDirect=" + joined(directIPs, ","));
  return text;
}

std::optional<std::string> validationError(std::string_view vlessUri) {
  auto parsed = VlessConfigConverter::parseVlessURI(vlessUri);
  if (!parsed) return ValidationError::of(ValidationError::Kind::malformedURI).description();
  if (!isSupportedTransport(parsed->network)) {
    return ValidationError::wrongTransport(parsed->network).description();
  }
  if (auto error = validateTransportError(*parsed)) return error->description();
  return std::nullopt;
}

std::string buildFailureText(std::string_view vlessUri) {
  if (auto reason = validationError(vlessUri)) return *reason;
  auto parsed = VlessConfigConverter::parseVlessURI(vlessUri);
  if (!parsed) return ValidationError::of(ValidationError::Kind::malformedURI).description();
  return "unsupported or invalid Xray VLESS transport: " + parsed->network;
}

}  // namespace XrayConfigBuilder
