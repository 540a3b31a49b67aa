// Whatever a server sends as Vision frames, the decoder takes each byte once, gives no more
// content than it took, stops for good at a final frame or a failure, and reads the same frames
// the same way from any split. The inner-TLS watch reads the same bytes without crashing.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/vision.h"

namespace {

const std::array<uint8_t, 16> kId = {0x9b, 0x2f, 0x4e, 0x4a, 0x3c, 0x1d, 0x4e, 0x8f,
                                     0xa6, 0xb7, 0x1f, 0x0e, 0x2d, 0x3c, 0x4b, 0x5a};

struct Outcome {
  std::vector<uint8_t> content;
  engine::VisionFrameDecoder::State state;
  size_t consumed = 0;
};

Outcome decode(const uint8_t* data, size_t size, size_t piece) {
  engine::VisionFrameDecoder decoder(kId);
  Outcome out;
  out.state = decoder.state();
  for (size_t at = 0; at < size;) {
    const size_t length = std::min(piece, size - at);
    size_t consumed = 0;
    const size_t before = out.content.size();
    out.state = decoder.feed({data + at, length}, out.content, consumed);
    if (consumed > length || out.content.size() - before > consumed) std::abort();
    out.consumed += consumed;
    if (out.state != engine::VisionFrameDecoder::State::frames) {
      size_t again = 1;
      if (decoder.feed({data, size}, out.content, again) != out.state || again != 0) std::abort();
      break;
    }
    if (consumed != length) std::abort();  // while frames go on, every byte is taken
    at += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  // The id, then the input as the server's frames (so the input reaches past the id check).
  std::vector<uint8_t> wire(kId.begin(), kId.end());
  wire.insert(wire.end(), data + 1, data + size);
  const Outcome whole = decode(wire.data(), wire.size(), wire.size());
  const Outcome split = decode(wire.data(), wire.size(), piece);
  if (whole.state != split.state || whole.content != split.content) std::abort();
  if (whole.state != engine::VisionFrameDecoder::State::failed && whole.consumed != split.consumed)
    std::abort();
  decode(data, size, piece);  // without the id: fails unless the input starts with it

  engine::VisionTlsWatch watch;
  watch.clientData({data, size});
  watch.serverData({data, size});
  if (watch.tls13 && !watch.tls12OrAbove) std::abort();
  return 0;
}
