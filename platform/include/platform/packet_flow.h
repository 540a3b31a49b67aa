// The tunnel interface's packet flow as a provider sees it: batches of IP packets read from the
// system and written back to it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

// Address families as the desktop platform numbers them (not Linux's AF_INET6, which is 10). They
// also travel in the 4-byte header of the tunnel's frames.
inline constexpr std::int32_t kProtocolFamilyIPv4 = 2;
inline constexpr std::int32_t kProtocolFamilyIPv6 = 30;

struct Packet {
  std::vector<std::uint8_t> data;
  std::int32_t protocolFamily = 0;  // kProtocolFamilyIPv4, kProtocolFamilyIPv6, or 0 when unknown

  friend bool operator==(const Packet&, const Packet&) = default;
};

// Implemented by the host. Thread-safe.
class PacketFlow {
 public:
  using ReadHandler = std::function<void(std::vector<Packet>)>;

  virtual ~PacketFlow() = default;

  // Asks for the next batch. The handler runs once, on the flow's delivery thread, with a batch
  // (possibly empty); to keep reading, call again, typically from the handler. Deliveries never
  // overlap. A request made while another is still waiting replaces it.
  virtual void readPacketObjects(ReadHandler handler) = 0;

  // Hands packets to the system; they are queued, there is no result.
  virtual void writePacketObjects(std::vector<Packet> packets) = 0;
};

}  // namespace platform
