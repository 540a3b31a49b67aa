// IP packets as the TUN descriptor carries them: parsing and checking of IPv4 and IPv6 headers
// with TCP or UDP inside, the incremental checksum fix after an address or port rewrite
// (RFC 1624), and the few packets the datapath writes itself (UDP answers, TCP resets).
// Plain functions on byte spans; nothing here allocates except the builders' result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace engine::tun {

constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

// Why a packet was not taken; each has a counter of its own.
enum class Refusal {
  none,
  truncated,    // shorter than its headers say
  badVersion,   // neither 4 nor 6
  badLength,    // a length field that disagrees with the packet
  badChecksum,  // IPv4 header or UDP checksum wrong (TCP's is checked by the stack)
  fragment,     // IPv4 fragment or IPv6 fragment header
  icmp,         // ICMP and ICMPv6
  unsupported,  // any other protocol, IPv6 extension headers
  badAddress,   // multicast, broadcast, unspecified or loopback endpoints
};
const char* refusalName(Refusal refusal);

// An address of either family: IPv4 in the first 4 bytes.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
  size_t size() const { return v6 ? 16 : 4; }
  bool operator==(const IpAddress&) const = default;
  std::string text() const;
};

struct Endpoint {
  IpAddress address;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// What the datapath needs of a packet. Offsets count from the start of the IP header.
struct PacketView {
  uint8_t protocol = 0;
  size_t ipHeaderSize = 0;
  size_t length = 0;  // the IP packet's own length (bytes after it are padding)
  Endpoint source;
  Endpoint destination;
  size_t payloadOffset = 0;  // after the TCP or UDP header
  size_t payloadSize = 0;
  // TCP only.
  uint8_t tcpFlags = 0;
  uint32_t sequence = 0;
  uint32_t acknowledgement = 0;
};

struct Parsed {
  Refusal refusal = Refusal::none;
  PacketView view;
};

// Parses and checks one IP packet (without the 4-byte frame header).
Parsed parsePacket(std::span<const uint8_t> packet);

// The internet checksum's one's-complement sum of `bytes` added to `sum` (not folded).
uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> bytes);
uint16_t checksumFold(uint32_t sum);

// Rewrites the source and destination endpoints of a parsed TCP or UDP packet in place and fixes
// the checksums incrementally, so a checksum that was wrong stays wrong.
void rewriteEndpoints(std::span<uint8_t> packet, const PacketView& view, const Endpoint& source,
                      const Endpoint& destination);

// A UDP datagram from `source` to `destination` carrying `payload`, with valid checksums.
std::vector<uint8_t> buildUdpPacket(const Endpoint& source, const Endpoint& destination,
                                    std::span<const uint8_t> payload);

// The reset that answers `segment` (RFC 793: its sequence is the segment's acknowledgement, or
// zero with an acknowledgement of everything the segment occupied).
std::vector<uint8_t> buildTcpReset(const PacketView& segment);

}  // namespace engine::tun
