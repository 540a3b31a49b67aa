// The VLESS Vision flow ("xtls-rprx-vision"), client side. The first payloads of each direction
// travel in frames padded to hide their lengths:
//   [user id, 16 bytes, before the first frame only]
//   [command, 1 byte][content length, 2 bytes BE][padding length, 2 bytes BE][content][padding]
// Command 0 says more frames follow, 1 that the frames end here and plain bytes follow through
// the outer TLS, 2 that the frames end here and the rest comes beside the outer TLS ("direct
// copy"): the inner protocol is TLS 1.3, whose records need no second encryption.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/stream.h"

namespace engine {

enum class VisionCommand : uint8_t { padding = 0, end = 1, direct = 2 };

inline constexpr size_t kVisionIdSize = 16;
inline constexpr size_t kVisionFrameHeader = 5;
// A frame with the id fits this, so the peer's buffers take it whole; longer content is split.
inline constexpr size_t kVisionMaxFrame = 8192;
inline constexpr size_t kVisionMaxContent = kVisionMaxFrame - kVisionIdSize - kVisionFrameHeader;
// The payloads (both directions together) whose content is examined for the inner TLS; plain
// data ends its padding once they are used up.
inline constexpr int kVisionPacketsToFilter = 8;

// The padding for `contentLength` bytes of content, from a random 32-bit `random`. Short packets
// early in an inner TLS handshake (`longPadding`) are padded to 900 to 1399 bytes; others get 0
// to 255 bytes. Never more than the frame has room for.
size_t visionPaddingLength(size_t contentLength, bool longPadding, uint32_t random);

// Appends `content` as frames: split so that each fits kVisionMaxFrame, every frame but the last
// with command padding, the last with `last`. `userId`, when given, goes before the first frame.
// Empty content makes one frame with padding only.
void appendVisionFrames(std::vector<uint8_t>& out, const std::array<uint8_t, 16>* userId,
                        std::span<const uint8_t> content, VisionCommand last, bool longPadding);

// Reads frames incrementally, from any split of the bytes.
class VisionFrameDecoder {
 public:
  enum class State { frames, ended, direct, failed };
  explicit VisionFrameDecoder(const std::array<uint8_t, 16>& userId) : userId_(userId) {}

  // Takes bytes from the front of `in` and appends frame content to `content`. Stops right after
  // a frame with command end or direct (`consumed` says where): what follows is not framed.
  State feed(std::span<const uint8_t> in, std::vector<uint8_t>& content, size_t& consumed);
  State state() const { return state_; }
  // Whether a frame is partly read (an end of the stream here cuts it).
  bool insideFrame() const;
  // Why the state is failed, in words for the log.
  const std::string& error() const { return error_; }

 private:
  State fail(std::string why);

  std::array<uint8_t, 16> userId_;
  size_t idSeen_ = 0;
  std::array<uint8_t, kVisionFrameHeader> header_{};
  size_t headerSeen_ = 0;
  size_t contentLeft_ = 0;
  size_t paddingLeft_ = 0;
  bool inBody_ = false;
  State state_ = State::frames;
  std::string error_;
};

// What the inner TLS shows in the first payloads: a ClientHello from the client, a ServerHello
// from the server and whether it settles on TLS 1.3. Tells apart what Vision treats differently.
struct VisionTlsWatch {
  int packetsToFilter = kVisionPacketsToFilter;
  bool isTls = false;         // a ClientHello or ServerHello was seen
  bool tls12OrAbove = false;  // a ServerHello of TLS 1.2 or 1.3
  bool tls13 = false;         // the ServerHello names TLS 1.3 in supported_versions

  void clientData(std::span<const uint8_t> data);
  void serverData(std::span<const uint8_t> data);
};

// Whether `data` starts with a TLS application-data record header of TLS 1.2/1.3.
bool startsWithApplicationData(std::span<const uint8_t> data);

// Wraps `vless` (a VLESS stream whose request named the flow) in the Vision framing. `tls` is the
// TLS stream under it, owned by `vless`: the direct copy reads and writes beside its records.
// `reportFailure` hears, once, why the server's framing was refused.
using VisionFailureReport = std::function<void(const std::string& reason)>;
StreamPtr makeVisionStream(asio::io_context& io, StreamPtr vless, Stream& tls,
                           const std::array<uint8_t, 16>& userId,
                           VisionFailureReport reportFailure = {});

// The prefix of the reasons given to a VisionFailureReport.
inline constexpr const char* kVisionBadFraming = "the server's answer breaks the Vision framing: ";

}  // namespace engine
