// Sniffing: the domain a flow's first bytes name, for routing by "domain:" rules. HTTP/1 gives
// its Host header, a TLS ClientHello its server name, a QUIC Initial packet the server name of
// the ClientHello inside it. Pure functions on untrusted bytes: bounded, never throwing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace engine::tun {

struct Sniffed {
  enum class Result { found, notThis, needMore } result = Result::notThis;
  std::string domain;  // lower case; set when found
};

Sniffed sniffHttpHost(std::span<const uint8_t> bytes);
Sniffed sniffTlsServerName(std::span<const uint8_t> bytes);
// One UDP datagram; QUIC version 1 Initial packets only.
Sniffed sniffQuicServerName(std::span<const uint8_t> datagram);

// A domain name sniffing may report: letters, digits, '-', '_' and dots, 1 to 253 bytes, not an
// IP literal. Lower-cases `name` in place.
bool acceptableDomain(std::string& name);

}  // namespace engine::tun
