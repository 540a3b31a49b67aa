// The configuration document read into what an instance runs. Reading is strict: whatever this
// engine cannot run is refused with an English text that names what and where, before anything
// is opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/outbound.h"
#include "base/result.h"
#include "core/dns.h"
#include "core/routing.h"
#include "engine/engine.h"

namespace engine::core {

struct LogConfig {
  LogLevel level = LogLevel::warning;
  std::string errorPath;   // empty: standard error
  std::string accessPath;  // empty: no access log
};

enum class InboundKind { tun, socks, http, door };

struct InboundConfig {
  InboundKind kind = InboundKind::socks;
  std::string tag;
  asio::ip::address listen;  // socks and http
  uint16_t port = 0;         // socks and http
  int mtu = 1500;            // tun
  // tun: "sniffing" (destOverride names) and the inbound's resolvers ("settings.dns").
  bool sniffHttp = false;
  bool sniffTls = false;
  bool sniffQuic = false;
  bool routeOnly = false;
  std::vector<asio::ip::address> tunDns;
};

enum class FreedomStrategy { asIs, useIp, useIpv4, useIpv6 };

struct FreedomConfig {
  FreedomStrategy strategy = FreedomStrategy::asIs;
  KeepAlive keepAlive;
};
struct BlackholeConfig {};

struct OutboundConfig {
  std::string tag;
  std::variant<FreedomConfig, BlackholeConfig, VlessOutboundSettings> settings;
};

struct Config {
  LogConfig log;
  Policy policy;
  DnsConfig dns;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;  // the first is the default route
  Router router;
  std::vector<std::string> notes;  // accepted but not acted on; logged at start
};

using engine::kMaxConfigBytes;  // the largest document read
// The deepest nesting read; the documents the tunnel runs nest fewer than ten levels.
inline constexpr int kMaxConfigDepth = 512;

Result<Config> readConfig(std::string_view bytes);

// The "vless" outbound's settings and stream settings; `where` names the outbound in refusals.
Result<VlessOutboundSettings> readVlessOutbound(const nlohmann::json& outbound,
                                                const std::string& where);

}  // namespace engine::core
