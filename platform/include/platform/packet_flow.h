// The tunnel interface's packet flow as a provider sees it: batches of IP packets read from the
// system and written back to it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace platform {

// Address families as the desktop platform numbers them (not Linux's AF_INET6, which is 10). They
// also travel in the 4-byte header of the tunnel's frames.
inline constexpr std::int32_t kProtocolFamilyIPv4 = 2;
inline constexpr std::int32_t kProtocolFamilyIPv6 = 30;

// A packet's bytes. The packets of one batch read from the system share one block (a slice
// each), so reading a batch allocates once, not once per packet; bytes made elsewhere (a vector,
// a list) get a block of their own. Read-only once made.
class PacketBytes {
 public:
  using value_type = std::uint8_t;
  using iterator = const std::uint8_t*;
  using const_iterator = const std::uint8_t*;

  PacketBytes() = default;
  PacketBytes(const std::vector<std::uint8_t>& bytes) : PacketBytes(bytes.data(), bytes.size()) {}
  PacketBytes(std::initializer_list<std::uint8_t> bytes)
      : PacketBytes(std::data(bytes), bytes.size()) {}
  PacketBytes(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return;
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::memcpy(block.get(), bytes, size);
    begin_ = block.get();
    size_ = size;
    block_ = std::move(block);
  }
  // `size` bytes at `begin`, which lies inside `block`.
  PacketBytes(std::shared_ptr<const std::uint8_t[]> block, const std::uint8_t* begin,
              std::size_t size)
      : block_(std::move(block)), begin_(begin), size_(size) {}

  const std::uint8_t* data() const { return begin_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return begin_; }
  const_iterator end() const { return begin_ + size_; }
  std::uint8_t operator[](std::size_t index) const { return begin_[index]; }
  operator std::vector<std::uint8_t>() const { return {begin(), end()}; }

  friend bool operator==(const PacketBytes& a, const PacketBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.begin_, b.begin_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const std::uint8_t[]> block_;
  const std::uint8_t* begin_ = nullptr;
  std::size_t size_ = 0;
};

struct Packet {
  PacketBytes data;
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
