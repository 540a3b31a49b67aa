// The VLESS framing: the request header a client sends before its first bytes, and the response
// header it strips from the server's first bytes. Version 0, addons only for a flow; the TCP
// command, and the UDP command, whose datagrams travel in both directions as a 2-byte big-endian
// length and the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/outbound.h"

namespace engine {

// version, id, addons length, command, port, address type, length byte, longest domain name
constexpr size_t kMaxVlessRequestHeader = 1 + 16 + 1 + 1 + 2 + 1 + 1 + 255;

enum class VlessCommand : uint8_t { tcp = 1, udp = 2 };

// The longest flow name the addons carry (its length and the addons' fit in one byte each).
constexpr size_t kMaxVlessFlowName = 127;

// The request header for a connection to `destination`, with `flow` in the addons when one is
// given; nothing when the address cannot be written (an empty domain or one longer than 255
// bytes) or the flow name is too long.
std::optional<std::vector<uint8_t>> encodeVlessRequest(const std::array<uint8_t, 16>& userId,
                                                       const Destination& destination,
                                                       VlessCommand command = VlessCommand::tcp,
                                                       std::string_view flow = {});

// The largest datagram the UDP command carries.
constexpr size_t kMaxVlessDatagram = 0xffff;

// Datagrams over a VLESS stream opened with the UDP command: each is framed by its length.
// Datagrams sent while a write is in flight wait in a bounded queue; beyond it they are dropped.
PacketChannelPtr makeVlessPacketChannel(StreamPtr vlessStream);

// Reads the response header incrementally: version byte (0), addons length, addons (skipped).
class VlessResponseParser {
 public:
  enum class State { needMore, done, badVersion };
  // Consumes header bytes from the front of `bytes` and says how many it took.
  State feed(std::span<const uint8_t> bytes, size_t& consumed);
  // Whether any header byte arrived.
  bool started() const { return seen_ > 0; }

 private:
  size_t seen_ = 0;        // header bytes consumed so far
  size_t addonsLeft_ = 0;  // valid once seen_ >= 2
};

// Wraps `lower` (already connected to the server) in a VLESS client stream for `destination`.
// The request header goes out with the first write; when the caller reads first and writes
// nothing for a moment, it goes out alone so that protocols where the server speaks first work.
// `header` comes from encodeVlessRequest. `reportFailure`, when given, hears why the server's
// response never came (it closed the connection after the request, or answered in something
// that is not VLESS), once, in words for the log.
using VlessFailureReport = std::function<void(const std::string& reason)>;
StreamPtr makeVlessStream(asio::io_context& io, StreamPtr lower, std::vector<uint8_t> header,
                          VlessFailureReport reportFailure = {});

// The reasons given to a VlessFailureReport.
inline constexpr const char* kVlessClosedAfterRequest =
    "the server closed the connection after the VLESS request: check the user id and flow";
inline constexpr const char* kVlessNotAResponse =
    "the server's answer is not a VLESS response: check the port, the transport and the security";

}  // namespace engine
