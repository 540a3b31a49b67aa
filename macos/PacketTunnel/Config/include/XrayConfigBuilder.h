// Writes the proxy engine's JSON document for the tunnel from a server link: a TUN inbound, a
// loopback SOCKS inbound for health checks, the VLESS proxy outbound with its transport, direct
// and block outbounds, DNS, routing and policy. The tools also build a local proxy from a link:
// the same document with SOCKS and HTTP inbounds where the person asks instead of the tunnel's.
//
// Stateless: every function may be called from any thread. A build blocks for two lookups of the
// server name and reads the shared log settings; nothing is cached between builds. Failures
// return nothing; validationError() gives the reason. Progress and refusals go to the plain
// system log with the prefixes "🔵 [XrayConfig] " and "❌ [XrayConfig] ".
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TunnelInterface.h"
#include "VlessConfigConverter.h"

namespace XrayConfigBuilder {

using VlessConfigConverter::ParsedVless;

// Where a local proxy inbound listens: an IP literal and a port.
struct ListenAddress {
  std::string address;
  int port = 0;
};

// The kind of document to build: the tunnel, with its interface's MTU; or a local proxy, with a
// SOCKS inbound, an HTTP inbound or both, and neither the TUN nor the health-check inbound.
struct BuildMode {
  int mtu = TunnelInterface::mtu;
  std::optional<ListenAddress> socks;
  std::optional<ListenAddress> http;
  static BuildMode tunnel(int mtu) { return BuildMode{mtu, std::nullopt, std::nullopt}; }
  static BuildMode proxy(std::optional<ListenAddress> socks, std::optional<ListenAddress> http) {
    return BuildMode{TunnelInterface::mtu, std::move(socks), std::move(http)};
  }
  bool isProxy() const { return socks || http; }
};

// Why a link cannot become a document.
class ValidationError {
 public:
  enum class Kind {
    wrongTransport,
    unsupportedMode,
    unsupportedSecurity,
    malformedURI,
    invalidPath,
    missingRealityParameters,
    missingTLSName,
    invalidExtra,
  };

  static ValidationError wrongTransport(std::string network) {
    return {Kind::wrongTransport, std::move(network)};
  }
  static ValidationError unsupportedMode(std::string mode) {
    return {Kind::unsupportedMode, std::move(mode)};
  }
  static ValidationError unsupportedSecurity(std::string security) {
    return {Kind::unsupportedSecurity, std::move(security)};
  }
  static ValidationError of(Kind kind) { return {kind, {}}; }

  Kind kind() const { return kind_; }
  // The network, mode or security text for the three kinds that carry one.
  const std::string& detail() const { return detail_; }
  std::string description() const;

  bool operator==(const ValidationError&) const = default;

 private:
  ValidationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

inline constexpr int defaultSocksPort = TunnelInterface::healthSocksPort;
inline constexpr std::uint64_t kLogRotationBytes = 2'097'152;

// The document as compact JSON text, or nothing.
std::optional<std::string> build(std::string_view vlessUri, BuildMode mode);
// The display text of the first reason the link cannot be built, or nothing when the parse,
// transport and security checks pass. Resolves no names.
std::optional<std::string> validationError(std::string_view vlessUri);
// The failure text a tunnel start reports for a link that yielded no document: the
// validationError() text when there is one, else "malformed VLESS URI" for a link that does not
// parse, else "unsupported or invalid Xray VLESS transport: " and the link's network.
std::string buildFailureText(std::string_view vlessUri);

// Steps of a build, exposed for tests and tools.
std::vector<std::string> resolveIPv4(const std::string& hostname);
std::string resolveOutboundAddress(const std::string& host);
std::vector<std::string> directRouteCIDRs(const std::string& host, const std::string& resolved);
nlohmann::json buildTunInbound(int mtu);
nlohmann::json buildSocksHealthCheckInbound();
// The local proxy's inbounds, tagged "socks-in" and "http-in".
nlohmann::json buildProxyInbounds(const BuildMode& mode);
nlohmann::json buildPolicy();
nlohmann::json buildDNS(const std::string& serverHost, const std::string& serverAddress);
nlohmann::json buildRouting(const std::vector<std::string>& serverDirectIPs);

// Transport and security.
bool isSupportedTransport(std::string_view network);
std::optional<ValidationError> validateTransportError(const ParsedVless& parsed);
std::optional<nlohmann::json> buildStreamSettings(const ParsedVless& parsed);
std::optional<nlohmann::json> parseXhttpExtraJSON(std::string_view text);

// Engine log settings from the application group's shared preferences.
nlohmann::json buildLog();
std::optional<std::filesystem::path> sharedLogDir();
void rotateLogIfNeeded(const std::filesystem::path& path);

}  // namespace XrayConfigBuilder
