// The platform's wire format, shared by clients, the service and the tunnel extension.
//
// A frame is a 12-byte header followed by a body: the magic "VQPL", the format version (16 bits,
// big-endian), 16 reserved bits (zero), the body's length (32 bits, big-endian). The body is one
// UTF-8 JSON object. Bodies are bounded by kMaxBodyBytes, so a peer can never make another buffer
// without limit; anything else in a header ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::ipc {

inline constexpr std::uint16_t kWireVersion = 1;
inline constexpr std::size_t kHeaderBytes = 12;
// Room for a provider configuration holding the largest host engine configuration (2,000,000
// bytes) even when every byte of it needs escaping.
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;
// Objects, arrays and plain values in one body: far more than any message needs, few enough that
// a body never takes much more memory than its size.
inline constexpr std::size_t kMaxValuesPerMessage = 100'000;

// The bytes of one frame holding `message` (a JSON object). Throws std::length_error when the body
// would exceed kMaxBodyBytes.
std::string encodeFrame(const nlohmann::json& message);

// Splits a byte stream into messages. Feed it bytes as they arrive and take messages with next().
// After an error the decoder stays failed: the connection is to be closed.
class FrameDecoder {
 public:
  struct Failure {
    std::string reason;
  };
  using Item = std::variant<nlohmann::json, Failure>;

  void feed(std::string_view bytes);
  // The next whole message, a failure, or nothing while a frame is still incomplete.
  std::optional<Item> next();
  bool failed() const { return failed_; }
  // Bytes received but not yet taken.
  std::size_t buffered() const { return buffer_.size() - offset_; }
  // Memory the decoder holds (at least buffered()).
  std::size_t held() const { return buffer_.capacity(); }

 private:
  static constexpr std::size_t kKeptCapacity = 64 * 1024;
  void release();

  std::string buffer_;
  std::size_t offset_ = 0;
  bool failed_ = false;
};

// Parses one frame body: a JSON object, or a failure naming why not (a body holding a NUL byte, or
// nested more than 64 deep, or holding more than kMaxValuesPerMessage values, is refused).
FrameDecoder::Item parseBody(std::string_view body);

}  // namespace platform::ipc
