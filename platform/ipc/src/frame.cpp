#include "platform/ipc/frame.h"

#include <stdexcept>

namespace platform::ipc {
namespace {

constexpr char kMagic[4] = {'V', 'Q', 'P', 'L'};

void putBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

std::uint32_t bigEndian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

std::string encodeFrame(const nlohmann::json& message) {
  // Invalid UTF-8 in a text is replaced rather than thrown on: a peer's odd text must not end the
  // sender.
  std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() > kMaxBodyBytes) throw std::length_error("message too large");
  std::string frame;
  frame.reserve(kHeaderBytes + body.size());
  frame.append(kMagic, sizeof kMagic);
  putBigEndian(frame, kWireVersion, 2);
  putBigEndian(frame, 0, 2);
  putBigEndian(frame, body.size(), 4);
  frame += body;
  return frame;
}

FrameDecoder::Item parseBody(std::string_view body) {
  // A NUL byte is never part of a JSON text; refused outright rather than read up to, so what is
  // acted on is always the whole body.
  if (body.find('\0') != std::string_view::npos) {
    return FrameDecoder::Failure{"message holds a NUL byte"};
  }
  // The depth bound keeps a hostile body from recursing deeply in later walks of the value; the
  // bound on values keeps a small text of many tiny values from taking many times its size in
  // memory. Values past either bound are dropped as they are read.
  constexpr int kMaxDepth = 64;
  int depth = 0;
  std::size_t values = 0;
  std::optional<std::string> refusal;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      if (++depth > kMaxDepth && !refusal) refusal = "message nested too deeply";
    } else if (event == Event::object_end || event == Event::array_end) {
      --depth;
    }
    if ((event == Event::object_start || event == Event::array_start || event == Event::value) &&
        ++values > kMaxValuesPerMessage && !refusal) {
      refusal = "message holds too many values";
    }
    return !refusal;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), callback);
    if (refusal) return FrameDecoder::Failure{*refusal};
    if (!value.is_object()) return FrameDecoder::Failure{"message is not a JSON object"};
    return value;
  } catch (const nlohmann::json::exception&) {
    if (refusal) return FrameDecoder::Failure{*refusal};
    return FrameDecoder::Failure{"message is not valid JSON"};
  }
}

void FrameDecoder::feed(std::string_view bytes) {
  if (failed_) return;
  if (offset_ > 0 && offset_ == buffer_.size()) release();
  buffer_.append(bytes);
}

void FrameDecoder::release() {
  // An idle connection keeps no memory of the large message it once sent.
  if (buffer_.capacity() > kKeptCapacity) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
  offset_ = 0;
}

std::optional<FrameDecoder::Item> FrameDecoder::next() {
  if (failed_) return std::nullopt;
  if (buffered() < kHeaderBytes) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  auto fail = [this](std::string reason) -> Item {
    failed_ = true;
    std::string().swap(buffer_);
    offset_ = 0;
    return Failure{std::move(reason)};
  };
  if (std::string_view(reinterpret_cast<const char*>(header), 4) != std::string_view(kMagic, 4)) {
    return fail("not a platform message");
  }
  if (bigEndian(header + 4, 2) != kWireVersion) return fail("unsupported message version");
  if (bigEndian(header + 6, 2) != 0) return fail("reserved header bits set");
  const std::size_t length = bigEndian(header + 8, 4);
  if (length > kMaxBodyBytes) return fail("message too large");
  if (buffered() < kHeaderBytes + length) {
    // Room for exactly this frame, at the front: growing by doubling could hold twice the
    // largest frame for one connection.
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    if (buffer_.capacity() < kHeaderBytes + length) buffer_.reserve(kHeaderBytes + length);
    return std::nullopt;
  }
  std::string_view body(buffer_.data() + offset_ + kHeaderBytes, length);
  offset_ += kHeaderBytes + length;
  Item item = parseBody(body);
  if (std::holds_alternative<Failure>(item)) return fail(std::get<Failure>(item).reason);
  if (offset_ == buffer_.size()) {
    release();
  } else if (offset_ > kKeptCapacity && offset_ * 2 > buffer_.size()) {
    // Keep the buffer from growing: drop what has been consumed once it is most of it.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return item;
}

}  // namespace platform::ipc
