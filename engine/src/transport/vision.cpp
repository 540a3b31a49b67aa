#include "transport/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "transport/layered_stream.h"
#include "transport/tls.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

constexpr uint8_t kHandshakeRecord = 0x16;
constexpr uint8_t kApplicationDataRecord = 0x17;
constexpr uint8_t kClientHello = 0x01;
constexpr uint8_t kServerHello = 0x02;
// Bytes read from the VLESS stream at a time while frames arrive: one TLS record's worth.
constexpr size_t kInboxBytes = 16 * 1024 + 256;

uint32_t randomWord() {
  uint32_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
  return value;
}

// The supported_versions extension of a ServerHello holding exactly TLS 1.3: type 43, length 2.
constexpr std::array<uint8_t, 6> kSupportedVersionsTls13 = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

}  // namespace

size_t visionPaddingLength(size_t contentLength, bool longPadding, uint32_t random) {
  size_t padding = 0;
  if (longPadding && contentLength < 900) {
    padding = random % 500 + 900 - contentLength;
  } else {
    padding = random % 256;
  }
  const size_t room = kVisionMaxContent - std::min(contentLength, kVisionMaxContent);
  return std::min(padding, room);
}

void appendVisionFrames(std::vector<uint8_t>& out, const std::array<uint8_t, 16>* userId,
                        std::span<const uint8_t> content, VisionCommand last, bool longPadding) {
  if (userId) out.insert(out.end(), userId->begin(), userId->end());
  size_t at = 0;
  do {
    const size_t length = std::min(content.size() - at, kVisionMaxContent);
    const bool final = at + length == content.size();
    const size_t padding = visionPaddingLength(length, longPadding, randomWord());
    out.push_back(static_cast<uint8_t>(final ? last : VisionCommand::padding));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(padding >> 8));
    out.push_back(static_cast<uint8_t>(padding));
    out.insert(out.end(), content.begin() + static_cast<ptrdiff_t>(at),
               content.begin() + static_cast<ptrdiff_t>(at + length));
    const size_t paddingAt = out.size();
    out.resize(paddingAt + padding);
    if (padding > 0) RAND_bytes(out.data() + paddingAt, static_cast<int>(padding));
    at += length;
  } while (at < content.size());
}

VisionFrameDecoder::State VisionFrameDecoder::fail(std::string why) {
  state_ = State::failed;
  error_ = std::move(why);
  return state_;
}

bool VisionFrameDecoder::insideFrame() const {
  return state_ == State::frames &&
         ((idSeen_ > 0 && idSeen_ < userId_.size()) || headerSeen_ > 0 || inBody_);
}

VisionFrameDecoder::State VisionFrameDecoder::feed(std::span<const uint8_t> in,
                                                   std::vector<uint8_t>& content,
                                                   size_t& consumed) {
  consumed = 0;
  if (state_ != State::frames) return state_;
  while (consumed < in.size()) {
    if (idSeen_ < userId_.size()) {
      if (in[consumed] != userId_[idSeen_]) {
        return fail("the first frame does not start with the user id");
      }
      ++idSeen_;
      ++consumed;
      continue;
    }
    if (!inBody_) {
      header_[headerSeen_++] = in[consumed++];
      if (headerSeen_ < header_.size()) continue;
      headerSeen_ = 0;
      if (header_[0] > static_cast<uint8_t>(VisionCommand::direct)) {
        return fail("unknown frame command " + std::to_string(header_[0]));
      }
      contentLeft_ = static_cast<size_t>(header_[1]) << 8 | header_[2];
      paddingLeft_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
      inBody_ = true;
    }
    const size_t contentBytes = std::min(contentLeft_, in.size() - consumed);
    content.insert(content.end(), in.begin() + static_cast<ptrdiff_t>(consumed),
                   in.begin() + static_cast<ptrdiff_t>(consumed + contentBytes));
    consumed += contentBytes;
    contentLeft_ -= contentBytes;
    const size_t paddingBytes = std::min(paddingLeft_, in.size() - consumed);
    consumed += paddingBytes;
    paddingLeft_ -= paddingBytes;
    if (contentLeft_ > 0 || paddingLeft_ > 0) break;  // the frame goes on in later bytes
    inBody_ = false;
    if (header_[0] == static_cast<uint8_t>(VisionCommand::end)) return state_ = State::ended;
    if (header_[0] == static_cast<uint8_t>(VisionCommand::direct)) return state_ = State::direct;
  }
  return state_;
}

void VisionTlsWatch::clientData(std::span<const uint8_t> data) {
  if (data.size() >= 6 && data[0] == kHandshakeRecord && data[1] == 0x03 &&
      data[5] == kClientHello) {
    isTls = true;
  }
}

void VisionTlsWatch::serverData(std::span<const uint8_t> data) {
  if (data.size() < 6 || data[0] != kHandshakeRecord || data[1] != 0x03 || data[2] != 0x03 ||
      data[5] != kServerHello) {
    return;
  }
  isTls = true;
  tls12OrAbove = true;
  // Only the ServerHello's own record is searched, not what follows it.
  const size_t recordEnd = std::min(data.size(), 5 + (static_cast<size_t>(data[3]) << 8 | data[4]));
  const auto record = data.subspan(0, recordEnd);
  tls13 = std::search(record.begin(), record.end(), kSupportedVersionsTls13.begin(),
                      kSupportedVersionsTls13.end()) != record.end();
}

bool startsWithApplicationData(std::span<const uint8_t> data) {
  return data.size() >= 3 && data[0] == kApplicationDataRecord && data[1] == 0x03 &&
         data[2] == 0x03;
}

namespace {

// One client connection's Vision state, shared by the reading and the writing direction: what
// one direction learns of the inner TLS decides how the other ends its padding.
class VisionCore : public std::enable_shared_from_this<VisionCore> {
 public:
  VisionCore(asio::io_context& io, StreamPtr lower, Stream& tls,
             const std::array<uint8_t, 16>& userId, VisionFailureReport reportFailure)
      : io_(io),
        lower_(std::move(lower)),
        tls_(tls),
        userId_(userId),
        decoder_(userId),
        reportFailure_(std::move(reportFailure)) {
    // While frames arrive, a read must not run past the outer TLS's last record.
    tlsReadRecordByRecord(tls_, true);
  }

  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (closed_) return postCompletion(io_, std::move(handler), asio::error::operation_aborted, 0);
    if (buffer.size() == 0) return postCompletion(io_, std::move(handler), {}, 0);
    if (pendingAt_ < pending_.size()) {
      return postCompletion(io_, std::move(handler), {}, deliver(buffer));
    }
    if (decoder_.state() != VisionFrameDecoder::State::frames) {
      return lower_->asyncReadSome(buffer, std::move(handler));
    }
    readFrames(buffer, std::move(handler));
  }

  void asyncWrite(asio::const_buffer buffer, IoHandler handler) {
    if (closed_) return postCompletion(io_, std::move(handler), asio::error::operation_aborted, 0);
    if (!padding_) return lower_->asyncWrite(buffer, std::move(handler));
    if (buffer.size() == 0) return postCompletion(io_, std::move(handler), {}, 0);
    const std::span<const uint8_t> data(static_cast<const uint8_t*>(buffer.data()), buffer.size());
    if (watch_.packetsToFilter > 0) {
      watch_.clientData(data);
      --watch_.packetsToFilter;
    }
    const bool longPadding = watch_.isTls;
    VisionCommand command = VisionCommand::padding;
    if (watch_.isTls && startsWithApplicationData(data)) {
      // The inner handshake is over: TLS 1.3 records go beside the outer TLS from now on.
      command = watch_.tls13 ? VisionCommand::direct : VisionCommand::end;
    } else if (!watch_.tls12OrAbove && watch_.packetsToFilter <= 1) {
      command = VisionCommand::end;  // not an inner TLS: padding more would not hide anything
    }
    outbox_.clear();
    appendVisionFrames(outbox_, idSent_ ? nullptr : &userId_, data, command, longPadding);
    idSent_ = true;
    if (command != VisionCommand::padding) padding_ = false;
    lower_->asyncWrite(asio::buffer(outbox_),
                       [self = shared_from_this(), command, size = buffer.size(),
                        handler = std::move(handler)](const std::error_code& error, size_t) {
                         if (error || self->closed_)
                           return handler(error ? error : asio::error::operation_aborted, 0);
                         // The last frames are out: the buffer is not needed any more.
                         if (command != VisionCommand::padding) self->outbox_ = {};
                         if (command == VisionCommand::direct) {
                           if (auto detached = tlsDetachWriting(self->tls_); !detached) {
                             self->report("cannot start the direct copy: " + detached.error());
                             return handler(TransportError::visionProtocol, 0);
                           }
                         }
                         handler({}, size);
                       });
  }

  void shutdownSend() {
    if (!closed_) lower_->shutdownSend();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    lower_->close();
  }

 private:
  size_t deliver(asio::mutable_buffer buffer) {
    const size_t bytes = std::min(buffer.size(), pending_.size() - pendingAt_);
    std::memcpy(buffer.data(), pending_.data() + pendingAt_, bytes);
    pendingAt_ += bytes;
    if (pendingAt_ == pending_.size()) {
      pending_.clear();
      pendingAt_ = 0;
      // Once the frames are over nothing is unframed any more: the buffer goes.
      if (decoder_.state() != VisionFrameDecoder::State::frames) pending_.shrink_to_fit();
    }
    return bytes;
  }

  void readFrames(asio::mutable_buffer buffer, IoHandler handler) {
    inbox_.resize(kInboxBytes);
    lower_->asyncReadSome(asio::buffer(inbox_),
                          [self = shared_from_this(), buffer, handler = std::move(handler)](
                              const std::error_code& error, size_t bytes) mutable {
                            if (self->closed_) return handler(asio::error::operation_aborted, 0);
                            if (error) {
                              if (error == asio::error::eof && self->decoder_.insideFrame()) {
                                self->report("the connection ended inside a frame");
                                return handler(TransportError::visionProtocol, 0);
                              }
                              return handler(error, 0);
                            }
                            self->unframe({self->inbox_.data(), bytes}, buffer, std::move(handler));
                          });
  }

  void unframe(std::span<const uint8_t> bytes, asio::mutable_buffer buffer, IoHandler handler) {
    const size_t contentBefore = pending_.size();
    size_t consumed = 0;
    const auto state = decoder_.feed(bytes, pending_, consumed);
    if (watch_.packetsToFilter > 0 && pending_.size() > contentBefore) {
      watch_.serverData(std::span<const uint8_t>(pending_).subspan(contentBefore));
      --watch_.packetsToFilter;
    }
    switch (state) {
      case VisionFrameDecoder::State::failed:
        report(decoder_.error());
        lower_->close();
        return handler(TransportError::visionProtocol, 0);
      case VisionFrameDecoder::State::frames:
        break;
      case VisionFrameDecoder::State::ended:
        // Plain bytes follow through the outer TLS; whole reads again are fine.
        pending_.insert(pending_.end(), bytes.begin() + static_cast<ptrdiff_t>(consumed),
                        bytes.end());
        tlsReadRecordByRecord(tls_, false);
        break;
      case VisionFrameDecoder::State::direct:
        // The server's last protected bytes end with this frame: the rest comes raw.
        if (consumed != bytes.size()) {
          report("protected bytes follow the frame that starts the direct copy");
          lower_->close();
          return handler(TransportError::visionProtocol, 0);
        }
        if (auto detached = tlsDetachReading(tls_); !detached) {
          report("cannot start the direct copy: " + detached.error());
          lower_->close();
          return handler(TransportError::visionProtocol, 0);
        }
        break;
    }
    if (state != VisionFrameDecoder::State::frames) inbox_ = {};  // reads go to the caller now
    if (pendingAt_ < pending_.size()) return handler({}, deliver(buffer));
    // Frames of padding only: nothing for the caller yet.
    if (state == VisionFrameDecoder::State::frames) return readFrames(buffer, std::move(handler));
    lower_->asyncReadSome(buffer, std::move(handler));
  }

  void report(const std::string& why) {
    if (auto report = std::exchange(reportFailure_, nullptr)) report(kVisionBadFraming + why);
  }

  asio::io_context& io_;
  StreamPtr lower_;
  Stream& tls_;  // owned by lower_
  std::array<uint8_t, 16> userId_;
  VisionFrameDecoder decoder_;
  VisionFailureReport reportFailure_;
  VisionTlsWatch watch_;
  std::vector<uint8_t> inbox_;    // framed bytes as read
  std::vector<uint8_t> pending_;  // content not yet given to the caller
  size_t pendingAt_ = 0;
  std::vector<uint8_t> outbox_;  // the frames of the write in flight
  bool idSent_ = false;
  bool padding_ = true;  // writes are framed
  bool closed_ = false;
};

}  // namespace

StreamPtr makeVisionStream(asio::io_context& io, StreamPtr vless, Stream& tls,
                           const std::array<uint8_t, 16>& userId,
                           VisionFailureReport reportFailure) {
  return std::make_unique<LayeredStream<VisionCore>>(
      std::make_shared<VisionCore>(io, std::move(vless), tls, userId, std::move(reportFailure)));
}

}  // namespace engine
