// The extension's packet flow: idle until the service hands over the tunnel's descriptor (a Linux
// TUN device opened without the packet-information header, or anything else that keeps packet
// boundaries), then reading and writing one IP packet per read() and write() on it.
//
// While idle, read requests wait and writes are dropped. Reads deliver batches on the flow's own
// delivery queue: every packet that is ready, up to kMaxBatch, each with its family taken from the
// IP version nibble. A descriptor that ends (end of file or an error) delivers nothing more, as if
// idle. Thread-safe; the descriptor is closed once the flow lets it go and no read or write still
// uses it.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/ipc/channel.h"
#include "platform/packet_flow.h"

namespace platform::extension {

class TunPacketFlow final : public PacketFlow {
 public:
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxPacketBytes = 65535;
  // Where a batch is read before its packets get their shared block: room for a full batch at
  // common MTUs; a batch of larger packets ends early, when a largest packet would not fit.
  static constexpr std::size_t kStagingBytes = 256 * 1024;

  TunPacketFlow();
  ~TunPacketFlow() override;
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  // Takes the tunnel's descriptor (made non-blocking), replacing one held before. A read request
  // waiting meanwhile is served from it.
  void attach(ipc::Descriptor tunnel);
  // Back to idle. The descriptor is closed by the time this returns, unless a write in progress
  // still uses it (it closes as that write returns).
  void detach();
  bool isAttached() const;

  void readPacketObjects(ReadHandler handler) override;
  void writePacketObjects(std::vector<Packet> packets) override;

  // The family a packet's first byte gives it: version 4 → 2, 6 → 30, anything else 0.
  static std::int32_t familyOf(const std::uint8_t* bytes, std::size_t length);

  struct State;

 private:
  const std::shared_ptr<State> state_;
};

}  // namespace platform::extension
