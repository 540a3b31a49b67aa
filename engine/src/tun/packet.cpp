/*
 * Turns raw packet bytes into a PacketView or a Refusal, and writes headers back with matching
 * checksums. parsePacket checks the IP header first, then the TCP or UDP header inside it;
 * rewriteEndpoints indexes with the offsets it records, so the two must see the same bytes. The
 * two builders share writeIpHeader and pseudoHeaderSum. Checksum code passes along an unfolded
 * 32-bit sum that checksumAdd grows and checksumFold reduces at the end. No state survives a call.
 */
#include "tun/packet.h"

#include <arpa/inet.h>

#include <cstring>

namespace engine::tun {
namespace {

constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolIcmp6 = 58;
constexpr uint8_t kIpv6Fragment = 44;

uint16_t read16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] << 8 | at[1]);
}
uint32_t read32(const uint8_t* at) {
  // The bytes are widened to unsigned 32 bits before the shift; as a plain int, a first byte of
  // 0x80 or more would be shifted into the sign bit.
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}
void write16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
void write32(uint8_t* at, uint32_t value) {
  write16(at, static_cast<uint16_t>(value >> 16));
  write16(at + 2, static_cast<uint16_t>(value));
}

bool unusableAddress(const IpAddress& address, bool asDestination) {
  const auto& b = address.bytes;
  if (!address.v6) {
    const bool unspecified = b[0] == 0;
    const bool multicast = (b[0] & 0xf0) == 0xe0;
    const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
    return unspecified || multicast || (asDestination && broadcast);
  }
  bool zero = true;
  for (const uint8_t byte : b) zero = zero && byte == 0;
  return zero || b[0] == 0xff;
}

// The pseudo-header sum of RFC 768 / RFC 8200 section 8.1.
uint32_t pseudoHeaderSum(const IpAddress& source, const IpAddress& destination, uint8_t protocol,
                         size_t length) {
  uint32_t sum = checksumAdd(0, {source.bytes.data(), source.size()});
  sum = checksumAdd(sum, {destination.bytes.data(), destination.size()});
  sum += protocol;
  // The length goes in as two 16-bit halves, so one above 65535 keeps its upper part. The
  // pseudo-header's zero padding adds nothing, and the result stays unfolded so that the caller
  // can go on adding the transport bytes.
  sum += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xffff);
  return sum;
}

// RFC 1624 equation 3: HC' = ~(~HC + ~m + m') over each changed 16-bit word.
void adjustChecksum(uint8_t* field, std::span<const uint8_t> before,
                    std::span<const uint8_t> after) {
  // Both spans must have the same even length, since an odd last byte would be skipped. With a
  // field of 0x1234 and a word going from 0x0a00 to 0x0b00: 0xedcb + 0xf5ff + 0x0b00 = 0x1eeca,
  // folded to 0xeecb, inverted to 0x1134.
  uint32_t sum = static_cast<uint16_t>(~read16(field));
  for (size_t i = 0; i + 1 < before.size(); i += 2) {
    sum += static_cast<uint16_t>(~read16(&before[i]));
    sum += read16(&after[i]);
  }
  write16(field, static_cast<uint16_t>(~checksumFold(sum)));
}

// Writes the IP header for `payloadSize` bytes of `protocol`; the size of the header written.
size_t writeIpHeader(uint8_t* out, const Endpoint& source, const Endpoint& destination,
                     uint8_t protocol, size_t payloadSize) {
  // The source alone picks the family, so both endpoints must share it.
  if (!source.address.v6) {
    std::memset(out, 0, 20);
    out[0] = 0x45;
    // The IPv4 length counts the header too, so the 16-bit field holds a payloadSize of at most
    // 65515.
    write16(out + 2, static_cast<uint16_t>(20 + payloadSize));
    out[6] = 0x40;  // don't fragment
    out[8] = 64;
    out[9] = protocol;
    std::memcpy(out + 12, source.address.bytes.data(), 4);
    std::memcpy(out + 16, destination.address.bytes.data(), 4);
    // Summed last, once the other fields are in place and while the checksum field still holds the
    // zero from memset.
    write16(out + 10, static_cast<uint16_t>(~checksumFold(checksumAdd(0, {out, 20}))));
    return 20;
  }
  std::memset(out, 0, 40);
  out[0] = 0x60;
  // The IPv6 length leaves out the 40-byte header, and IPv6 has no header checksum to fill in.
  write16(out + 4, static_cast<uint16_t>(payloadSize));
  out[6] = protocol;
  out[7] = 64;
  std::memcpy(out + 8, source.address.bytes.data(), 16);
  std::memcpy(out + 24, destination.address.bytes.data(), 16);
  return 40;
}

}  // namespace

const char* refusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::none:
      return "none";
    case Refusal::truncated:
      return "truncated";
    case Refusal::badVersion:
      return "bad version";
    case Refusal::badLength:
      return "bad length";
    case Refusal::badChecksum:
      return "bad checksum";
    case Refusal::fragment:
      return "fragment";
    case Refusal::icmp:
      return "icmp";
    case Refusal::unsupported:
      return "unsupported protocol";
    case Refusal::badAddress:
      return "bad address";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::string IpAddress::text() const {
  // INET6_ADDRSTRLEN has room for the longest text of either family and its terminating zero.
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

// An odd last byte is padded with a zero on its right: 12 34 56 adds 0x1234 + 0x5600 = 0x6834.
// When several spans are chained, only the last may therefore have an odd length. The 32-bit sum
// has room for more words than a 65535-byte packet holds.
uint32_t checksumAdd(uint32_t sum, std::span<const uint8_t> bytes) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += read16(&bytes[i]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
  return sum;
}

// One round can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and that
// becomes 1.
uint16_t checksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

Parsed parsePacket(std::span<const uint8_t> packet) {
  Parsed out;
  // A refusal keeps whatever the view held by then: an ICMP packet still shows its protocol and
  // addresses, while a bad version leaves the view at its defaults.
  auto refuse = [&out](Refusal refusal) {
    out.refusal = refusal;
    return out;
  };
  PacketView& view = out.view;
  if (packet.empty()) return refuse(Refusal::truncated);
  const uint8_t* b = packet.data();
  const int version = b[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return refuse(Refusal::truncated);
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 15 words or 60 bytes is
    // the most.
    view.ipHeaderSize = static_cast<size_t>(b[0] & 0x0f) * 4;
    view.length = read16(b + 2);
    if (view.ipHeaderSize < 20 || view.length < view.ipHeaderSize) {
      return refuse(Refusal::badLength);
    }
    if (view.ipHeaderSize > packet.size() || view.length > packet.size()) {
      return refuse(Refusal::truncated);
    }
    // Summed with its own checksum field included, an intact header folds to 0xffff.
    if (checksumFold(checksumAdd(0, {b, view.ipHeaderSize})) != 0xffff) {
      return refuse(Refusal::badChecksum);
    }
    // A first fragment has the more-fragments bit set and a later one a nonzero offset, so both
    // are caught. The don't-fragment bit lies outside both masks.
    if ((b[6] & 0x20) != 0 || (read16(b + 6) & 0x1fff) != 0) return refuse(Refusal::fragment);
    view.protocol = b[9];
    std::memcpy(view.source.address.bytes.data(), b + 12, 4);
    std::memcpy(view.destination.address.bytes.data(), b + 16, 4);
    if (view.protocol == kProtocolIcmp) return refuse(Refusal::icmp);
  } else if (version == 6) {
    if (packet.size() < 40) return refuse(Refusal::truncated);
    view.ipHeaderSize = 40;
    view.length = 40 + static_cast<size_t>(read16(b + 4));
    if (view.length > packet.size()) return refuse(Refusal::truncated);
    view.protocol = b[6];
    view.source.address.v6 = view.destination.address.v6 = true;
    std::memcpy(view.source.address.bytes.data(), b + 8, 16);
    std::memcpy(view.destination.address.bytes.data(), b + 24, 16);
    if (view.protocol == kProtocolIcmp6) return refuse(Refusal::icmp);
    // Just the first next-header value is looked at; an extension header of another kind ends as
    // unsupported below.
    if (view.protocol == kIpv6Fragment) return refuse(Refusal::fragment);
  } else {
    return refuse(Refusal::badVersion);
  }
  if (view.protocol != kProtocolTcp && view.protocol != kProtocolUdp) {
    return refuse(Refusal::unsupported);
  }
  if (unusableAddress(view.source.address, false) ||
      unusableAddress(view.destination.address, true)) {
    return refuse(Refusal::badAddress);
  }
  const uint8_t* l4 = b + view.ipHeaderSize;
  // Taken from the IP length and not the buffer size, so padding behind the packet does not count
  // as payload.
  const size_t l4Size = view.length - view.ipHeaderSize;
  if (view.protocol == kProtocolTcp) {
    if (l4Size < 20) return refuse(Refusal::truncated);
    // The data offset also counts 32-bit words: a byte of 0x80 gives 8 * 4 = 32, a header with 12
    // bytes of options.
    const size_t headerSize = static_cast<size_t>(l4[12] >> 4) * 4;
    if (headerSize < 20 || headerSize > l4Size) return refuse(Refusal::badLength);
    view.tcpFlags = l4[13];
    view.sequence = read32(l4 + 4);
    view.acknowledgement = read32(l4 + 8);
    view.payloadOffset = view.ipHeaderSize + headerSize;
    view.payloadSize = l4Size - headerSize;
  } else {
    if (l4Size < 8) return refuse(Refusal::truncated);
    const size_t udpLength = read16(l4 + 4);
    // Over IPv4 the datagram may end before the IP payload does; over IPv6 the two must agree
    // exactly.
    if (udpLength < 8 || udpLength > l4Size || (view.source.address.v6 && udpLength != l4Size)) {
      return refuse(Refusal::badLength);
    }
    const uint16_t checksum = read16(l4 + 6);
    // Zero says that the sender computed no checksum, which is accepted for IPv4 and refused for
    // IPv6.
    if (checksum != 0 || view.source.address.v6) {
      const uint32_t sum =
          pseudoHeaderSum(view.source.address, view.destination.address, kProtocolUdp, udpLength);
      if (checksum == 0 || checksumFold(checksumAdd(sum, {l4, udpLength})) != 0xffff) {
        return refuse(Refusal::badChecksum);
      }
    }
    view.payloadOffset = view.ipHeaderSize + 8;
    view.payloadSize = udpLength - 8;
  }
  // Both protocols keep the ports in their first four bytes. They are read last, so a refused
  // packet shows port 0.
  view.source.port = read16(l4);
  view.destination.port = read16(l4 + 2);
  return out;
}

void rewriteEndpoints(std::span<uint8_t> packet, const PacketView& view, const Endpoint& source,
                      const Endpoint& destination) {
  // The family comes from the view, so the new endpoints must be of the same one. The view is not
  // updated and keeps the old endpoints.
  uint8_t* b = packet.data();
  uint8_t* l4 = b + view.ipHeaderSize;
  const size_t addressSize = view.source.address.size();
  const size_t addressOffset = view.source.address.v6 ? 8 : 12;
  // 36 bytes fit two IPv6 addresses and two ports. The addresses come first so that the IPv4
  // header checksum, which does not cover ports, can be adjusted from the leading 8 bytes.
  std::array<uint8_t, 36> before{};
  std::array<uint8_t, 36> after{};
  std::memcpy(before.data(), b + addressOffset, 2 * addressSize);
  std::memcpy(after.data(), source.address.bytes.data(), addressSize);
  std::memcpy(after.data() + addressSize, destination.address.bytes.data(), addressSize);
  std::memcpy(before.data() + 2 * addressSize, l4, 4);
  write16(after.data() + 2 * addressSize, source.port);
  write16(after.data() + 2 * addressSize + 2, destination.port);
  const size_t changed = 2 * addressSize + 4;

  uint8_t* checksum = view.protocol == kProtocolTcp ? l4 + 16 : l4 + 6;
  // A zero here means no checksum was computed; adjusting it would turn it into a wrong one.
  const bool udpWithout =
      view.protocol == kProtocolUdp && !view.source.address.v6 && read16(checksum) == 0;
  if (!udpWithout) adjustChecksum(checksum, {before.data(), changed}, {after.data(), changed});
  if (!view.source.address.v6) {
    adjustChecksum(b + 10, {before.data(), 8}, {after.data(), 8});
  }
  std::memcpy(b + addressOffset, after.data(), 2 * addressSize);
  std::memcpy(l4, after.data() + 2 * addressSize, 4);
}

std::vector<uint8_t> buildUdpPacket(const Endpoint& source, const Endpoint& destination,
                                    std::span<const uint8_t> payload) {
  const size_t headerSize = source.address.v6 ? 40 : 20;
  // The vector starts zeroed, so the UDP checksum field counts as zero in the sum below.
  std::vector<uint8_t> out(headerSize + 8 + payload.size());
  writeIpHeader(out.data(), source, destination, kProtocolUdp, 8 + payload.size());
  uint8_t* udp = out.data() + headerSize;
  write16(udp, source.port);
  write16(udp + 2, destination.port);
  write16(udp + 4, static_cast<uint16_t>(8 + payload.size()));
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!payload.empty()) std::memcpy(udp + 8, payload.data(), payload.size());
  uint32_t sum =
      pseudoHeaderSum(source.address, destination.address, kProtocolUdp, 8 + payload.size());
  uint16_t checksum =
      static_cast<uint16_t>(~checksumFold(checksumAdd(sum, {udp, 8 + payload.size()})));
  if (checksum == 0) checksum = 0xffff;  // zero means "none" (IPv4) or is refused (IPv6)
  write16(udp + 6, checksum);
  return out;
}

std::vector<uint8_t> buildTcpReset(const PacketView& segment) {
  const size_t headerSize = segment.source.address.v6 ? 40 : 20;
  std::vector<uint8_t> out(headerSize + 20);
  // Source and destination trade places, so the reset comes from the address the segment was sent
  // to.
  writeIpHeader(out.data(), segment.destination, segment.source, kProtocolTcp, 20);
  uint8_t* tcp = out.data() + headerSize;
  write16(tcp, segment.destination.port);
  write16(tcp + 2, segment.source.port);
  if (segment.tcpFlags & kTcpAck) {
    write32(tcp + 4, segment.acknowledgement);
    tcp[13] = kTcpRst;
  } else {
    // SYN and FIN each take one sequence number besides the payload: sequence 1000 with 100 bytes
    // and FIN is acknowledged as 1101. The unsigned sum wraps past 2^32 just as sequence numbers
    // do.
    uint32_t occupied = static_cast<uint32_t>(segment.payloadSize);
    if (segment.tcpFlags & kTcpSyn) ++occupied;
    if (segment.tcpFlags & kTcpFin) ++occupied;
    write32(tcp + 8, segment.sequence + occupied);
    tcp[13] = kTcpRst | kTcpAck;
  }
  // Five 32-bit words, a header without options, in the upper nibble.
  tcp[12] = 5 << 4;
  const uint32_t sum =
      pseudoHeaderSum(segment.destination.address, segment.source.address, kProtocolTcp, 20);
  write16(tcp + 16, static_cast<uint16_t>(~checksumFold(checksumAdd(sum, {tcp, 20}))));
  return out;
}

}  // namespace engine::tun
