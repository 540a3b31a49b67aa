#include "transport/vision.h"

#include <gtest/gtest.h>

#include "transport/vless.h"

namespace engine {
namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 16> kId = {0x9b, 0x2f, 0x4e, 0x4a, 0x3c, 0x1d, 0x4e, 0x8f,
                                     0xa6, 0xb7, 0x1f, 0x0e, 0x2d, 0x3c, 0x4b, 0x5a};

Bytes pattern(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return out;
}

Bytes frame(uint8_t command, const Bytes& content, uint16_t padding) {
  Bytes out = {command, static_cast<uint8_t>(content.size() >> 8),
               static_cast<uint8_t>(content.size()), static_cast<uint8_t>(padding >> 8),
               static_cast<uint8_t>(padding)};
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding, 0xee);
  return out;
}

Bytes withId(Bytes frames) {
  frames.insert(frames.begin(), kId.begin(), kId.end());
  return frames;
}

// Feeds `bytes` in pieces of `piece` bytes; the content, the final state and where it stopped.
struct Decoded {
  Bytes content;
  VisionFrameDecoder::State state;
  size_t consumed = 0;
};
Decoded decode(const Bytes& bytes, size_t piece) {
  VisionFrameDecoder decoder(kId);
  Decoded out;
  out.state = decoder.state();
  for (size_t at = 0; at < bytes.size() && out.state == VisionFrameDecoder::State::frames;) {
    const size_t size = std::min(piece, bytes.size() - at);
    size_t consumed = 0;
    out.state = decoder.feed({bytes.data() + at, size}, out.content, consumed);
    EXPECT_LE(consumed, size);
    out.consumed += consumed;
    if (consumed < size) break;
    at += size;
  }
  return out;
}

TEST(VisionPadding, LengthFollowsContentAndRoom) {
  struct Case {
    size_t content;
    bool longPadding;
    uint32_t random;
    size_t expected;
  };
  const Case cases[] = {
      {0, true, 0, 900},            // a short handshake packet grows to 900 ...
      {0, true, 499, 1399},         // ... up to 1399 bytes
      {0, true, 500, 900},          // the random number is taken modulo 500
      {100, true, 20, 820},         // content counts towards the 900
      {899, true, 0, 1},            // the last length that is padded up
      {900, true, 300, 300 % 256},  // long content gets short padding
      {10, false, 255, 255},        // short padding is 0 to 255 bytes
      {10, false, 256, 0},
      {kVisionMaxContent, false, 255, 0},      // a full frame has no room for padding
      {kVisionMaxContent - 3, false, 200, 3},  // padding fills what room is left
      {kVisionMaxContent + 5, true, 7, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visionPaddingLength(c.content, c.longPadding, c.random), c.expected)
        << c.content << (c.longPadding ? " long " : " short ") << c.random;
  }
}

// Every size, split into frames where it must be, comes back whole from any split of the bytes,
// and the decoder stops exactly after the last frame.
TEST(VisionFrames, RoundTripAcrossSplitsAndSizes) {
  const size_t sizes[] = {
      0, 1, 899, 900, kVisionMaxContent, kVisionMaxContent + 1, 3 * kVisionMaxContent + 5};
  const VisionCommand lasts[] = {VisionCommand::padding, VisionCommand::end, VisionCommand::direct};
  const size_t pieces[] = {1, 5, 21, 4096, SIZE_MAX};
  for (const size_t size : sizes) {
    for (const VisionCommand last : lasts) {
      const Bytes content = pattern(size);
      Bytes wire;
      appendVisionFrames(wire, &kId, content, last, size % 2 == 0);
      // What follows the frames must be left alone.
      const size_t framed = wire.size();
      wire.insert(wire.end(), {0x17, 0x03, 0x03});
      // Each frame fits one peer buffer; frames split exactly at the content limit.
      size_t frames = 0;
      for (size_t at = kId.size(); at < framed; ++frames) {
        const size_t length = static_cast<size_t>(wire[at + 1]) << 8 | wire[at + 2];
        const size_t padding = static_cast<size_t>(wire[at + 3]) << 8 | wire[at + 4];
        EXPECT_LE(length, kVisionMaxContent);
        EXPECT_LE(kVisionFrameHeader + length + padding + kId.size(), kVisionMaxFrame);
        at += kVisionFrameHeader + length + padding;
        const bool lastFrame = at >= framed;
        EXPECT_EQ(wire[at - kVisionFrameHeader - length - padding],
                  static_cast<uint8_t>(lastFrame ? last : VisionCommand::padding));
      }
      EXPECT_EQ(frames, std::max<size_t>(1, (size + kVisionMaxContent - 1) / kVisionMaxContent));
      for (const size_t piece : pieces) {
        if (piece == 1 && size > 2 * kVisionMaxContent) continue;  // slow and adds nothing
        const Decoded out = decode(wire, piece);
        const auto expected = last == VisionCommand::padding ? VisionFrameDecoder::State::frames
                              : last == VisionCommand::end   ? VisionFrameDecoder::State::ended
                                                             : VisionFrameDecoder::State::direct;
        if (last == VisionCommand::padding) {
          // Without a final frame the trailing bytes read as the start of another frame.
          EXPECT_EQ(out.state, expected) << size << " piece " << piece;
          EXPECT_EQ(out.content, content) << size << " piece " << piece;
          continue;
        }
        EXPECT_EQ(out.state, expected) << size << " piece " << piece;
        EXPECT_EQ(out.consumed, framed) << size << " piece " << piece;
        EXPECT_EQ(out.content, content) << size << " piece " << piece;
      }
    }
  }
}

TEST(VisionFrames, OnlyTheFirstFrameCarriesTheId) {
  Bytes wire;
  appendVisionFrames(wire, &kId, pattern(10), VisionCommand::padding, true);
  appendVisionFrames(wire, nullptr, pattern(20), VisionCommand::padding, false);
  appendVisionFrames(wire, nullptr, {}, VisionCommand::end, false);
  const Decoded out = decode(wire, 3);
  EXPECT_EQ(out.state, VisionFrameDecoder::State::ended);
  EXPECT_EQ(out.consumed, wire.size());
  Bytes expected = pattern(10);
  const Bytes more = pattern(20);
  expected.insert(expected.end(), more.begin(), more.end());
  EXPECT_EQ(out.content, expected);
}

TEST(VisionFrames, LimitsAndOddFramesDecode) {
  struct Case {
    const char* name;
    Bytes wire;
    VisionFrameDecoder::State state;
    size_t content;
  };
  const Case cases[] = {
      {"largest lengths", withId(frame(1, pattern(65535), 65535)), VisionFrameDecoder::State::ended,
       65535},
      {"padding only, then end", withId([] {
         Bytes out = frame(0, {}, 0);
         const Bytes more = frame(0, {}, 1000);
         out.insert(out.end(), more.begin(), more.end());
         const Bytes last = frame(2, {}, 0);
         out.insert(out.end(), last.begin(), last.end());
         return out;
       }()),
       VisionFrameDecoder::State::direct, 0},
      {"empty end frame", withId(frame(1, {}, 0)), VisionFrameDecoder::State::ended, 0},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{4096}, SIZE_MAX}) {
      const Decoded out = decode(c.wire, piece);
      EXPECT_EQ(out.state, c.state) << c.name;
      EXPECT_EQ(out.content.size(), c.content) << c.name;
      EXPECT_EQ(out.consumed, c.wire.size()) << c.name;
    }
  }
}

TEST(VisionFrames, BrokenFramingFailsWithAReason) {
  Bytes wrongId = withId(frame(0, pattern(3), 0));
  wrongId[15] ^= 1;
  struct Case {
    const char* name;
    Bytes wire;
    const char* reason;
  };
  const Case cases[] = {
      {"no id (a plain answer)", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1'},
       "does not start with the user id"},
      {"id off by one bit", wrongId, "does not start with the user id"},
      {"command 3", withId(frame(3, pattern(2), 0)), "unknown frame command 3"},
      {"command 255 after a good frame",
       [] {
         Bytes out = withId(frame(0, pattern(2), 4));
         const Bytes bad = frame(255, {}, 0);
         out.insert(out.end(), bad.begin(), bad.end());
         return out;
       }(),
       "unknown frame command 255"},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{1}, SIZE_MAX}) {
      VisionFrameDecoder decoder(kId);
      Bytes content;
      VisionFrameDecoder::State state = decoder.state();
      for (size_t at = 0; at < c.wire.size() && state == VisionFrameDecoder::State::frames;
           at += piece) {
        size_t consumed = 0;
        state = decoder.feed({c.wire.data() + at, std::min(piece, c.wire.size() - at)}, content,
                             consumed);
      }
      EXPECT_EQ(state, VisionFrameDecoder::State::failed) << c.name;
      EXPECT_NE(decoder.error().find(c.reason), std::string::npos)
          << c.name << ": " << decoder.error();
      // Once failed, nothing more is taken.
      size_t consumed = 1;
      EXPECT_EQ(decoder.feed(c.wire, content, consumed), VisionFrameDecoder::State::failed);
      EXPECT_EQ(consumed, 0u);
    }
  }
}

// Where the stream may end: between frames (a clean end) or inside one (lengths beyond the
// data: the session fails).
TEST(VisionFrames, TellsWhetherAnEndCutsAFrame) {
  const Bytes wire = withId(frame(0, pattern(1000), 0));
  struct Case {
    size_t received;
    bool inside;
  };
  const Case cases[] = {{0, false},
                        {1, true},
                        {16, false},
                        {17, true},
                        {21, true},
                        {520, true},
                        {wire.size() - 1, true},
                        {wire.size(), false}};
  for (const auto& c : cases) {
    VisionFrameDecoder decoder(kId);
    Bytes content;
    size_t consumed = 0;
    decoder.feed({wire.data(), c.received}, content, consumed);
    EXPECT_EQ(decoder.insideFrame(), c.inside) << c.received;
  }
}

Bytes serverHello(bool tls13, bool versionsAfterRecord = false) {
  Bytes body = {0x02, 0x00, 0x00, 0x00, 0x03, 0x03};        // ServerHello, length, legacy version
  body.resize(body.size() + 32 + 1, 0x11);                  // random, empty session id
  body.insert(body.end(), {0x13, 0x01, 0x00});              // cipher, compression
  Bytes extensions = {0x00, 0x33, 0x00, 0x02, 0x00, 0x1d};  // a key_share stand-in
  if (tls13 && !versionsAfterRecord) extensions.insert(extensions.end(), {0, 0x2b, 0, 2, 3, 4});
  body.push_back(static_cast<uint8_t>(extensions.size() >> 8));
  body.push_back(static_cast<uint8_t>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  Bytes record = {0x16, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8),
                  static_cast<uint8_t>(body.size())};
  record.insert(record.end(), body.begin(), body.end());
  // A later record holding the same bytes must not count.
  if (versionsAfterRecord) record.insert(record.end(), {0x17, 3, 3, 0, 6, 0, 0x2b, 0, 2, 3, 4});
  return record;
}

TEST(VisionTlsWatch, RecognisesTheInnerHandshake) {
  struct Case {
    const char* name;
    bool client;  // whose bytes
    Bytes data;
    bool isTls, tls12OrAbove, tls13;
  };
  const Case cases[] = {
      {"ClientHello", true, {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00}, true, false, false},
      {"ServerHello TLS 1.3", false, serverHello(true), true, true, true},
      {"ServerHello TLS 1.2", false, serverHello(false), true, true, false},
      {"TLS 1.3 named only after the record", false, serverHello(true, true), true, true, false},
      {"HTTP request", true, {'G', 'E', 'T', ' ', '/', ' ', 'H'}, false, false, false},
      {"ServerHello bytes from the client", true, serverHello(true), false, false, false},
      {"too short", false, {0x16, 0x03, 0x03, 0x00, 0x10}, false, false, false},
  };
  for (const auto& c : cases) {
    VisionTlsWatch watch;
    if (c.client) {
      watch.clientData(c.data);
    } else {
      watch.serverData(c.data);
    }
    EXPECT_EQ(watch.isTls, c.isTls) << c.name;
    EXPECT_EQ(watch.tls12OrAbove, c.tls12OrAbove) << c.name;
    EXPECT_EQ(watch.tls13, c.tls13) << c.name;
  }
  EXPECT_TRUE(startsWithApplicationData(Bytes{0x17, 0x03, 0x03, 0x00}));
  EXPECT_FALSE(startsWithApplicationData(Bytes{0x17, 0x03, 0x01, 0x00}));
  EXPECT_FALSE(startsWithApplicationData(Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}));
  EXPECT_FALSE(startsWithApplicationData(Bytes{0x17, 0x03}));
}

TEST(VisionRequest, TheFlowTravelsInTheAddons) {
  const auto plain = encodeVlessRequest(kId, {"10.0.0.1", 443});
  const auto vision = encodeVlessRequest(kId, {"10.0.0.1", 443}, VlessCommand::tcp, kVisionFlow);
  ASSERT_TRUE(plain && vision);
  Bytes addons = {18, 0x0a, 16};
  const std::string flow = kVisionFlow;
  addons.insert(addons.end(), flow.begin(), flow.end());
  Bytes expected(plain->begin(), plain->begin() + 17);
  expected.insert(expected.end(), addons.begin(), addons.end());
  expected.insert(expected.end(), plain->begin() + 18, plain->end());
  EXPECT_EQ(*vision, expected);
  EXPECT_FALSE(encodeVlessRequest(kId, {"10.0.0.1", 443}, VlessCommand::tcp,
                                  std::string(kMaxVlessFlowName + 1, 'x')));
}

}  // namespace
}  // namespace engine
