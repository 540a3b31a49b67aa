/*
 * Carries a byte stream inside a gRPC call: each write goes out as one or more length-prefixed
 * messages with a single protobuf bytes field, and reading takes both framings off again.
 * makeGrpcStream lays GrpcCore over the stream of an HTTP/2 call, grpcRequest builds the request
 * that opens such a call, and grpcResponseChecks judges its headers and trailers. The parser keeps
 * its place between reads, so messages and fields may be split anywhere. One read and one write
 * can be under way at a time, and the first failure closes the lower stream and answers later
 * reads and writes.
 */
#include "transport/grpc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "transport/layered_stream.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

// A message may be larger than this: field data is handed on as it arrives, and only a header has
// to be in the buffer whole.
constexpr size_t kInputBytes = 64 * 1024;
// Payload per outgoing message; larger writes go out as several messages.
constexpr size_t kMaxSendPayload = 64 * 1024;
// The message prefix (a flag and four length bytes), the field tag and the longest varint, 16
// bytes together.
constexpr size_t kMaxSendHeader = 5 + 1 + 10;

// For log lines: the server's text, cut short and with control characters replaced.
std::string printable(std::string_view text) {
  std::string out;
  // Works on bytes, so a UTF-8 letter of two bytes shows as two question marks.
  for (char c : text.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// grpc-message is percent-encoded.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there and be hexadecimal, or the percent sign stays as it is; this also
    // keeps std::stoi from throwing. For example, "a%20b%2" becomes "a b%2".
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Gives the first match. The comparison is exact, which suits HTTP/2, where field names are in
// lower case.
std::optional<std::string> header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Returns the reason for refusing the call, or nothing if it may go on. A missing status is an
// error only in the trailers, where the call has ended; ordinary response headers come without
// one.
std::optional<std::string> statusRefusal(const HeaderList& headers, bool required) {
  const auto status = header(headers, "grpc-status");
  if (!status) {
    if (required) return std::string("the gRPC call ended without a grpc-status");
    return std::nullopt;
  }
  if (*status == "0") return std::nullopt;
  const auto message = header(headers, "grpc-message");
  return "the gRPC call failed with status " + printable(*status) +
         (message ? ": " + printable(percentDecoded(*message)) : std::string());
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02. A 64-bit value can take ten bytes, so the caller must have room for that.
size_t putVarint(uint8_t* out, uint64_t value) {
  size_t at = 0;
  while (value >= 0x80) {
    out[at++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[at++] = static_cast<uint8_t>(value);
  return at;
}

// Reads a varint from [data, data + size); the bytes it took, 0 when more are needed, or -1
// when it runs past ten bytes.
int getVarint(const uint8_t* data, size_t size, uint64_t& value) {
  // Only meaningful when the result is positive; after 0 or -1 it may hold part of a number.
  value = 0;
  for (size_t i = 0; i < size && i < 10; ++i) {
    value |= static_cast<uint64_t>(data[i] & 0x7f) << (7 * i);
    if (!(data[i] & 0x80)) return static_cast<int>(i + 1);
  }
  return size >= 10 ? -1 : 0;
}

// Handlers given to the lower stream hold a shared pointer, so the core lives until they have run,
// even if its owner has let go. A set readHandler_ or writeHandler_ means that an operation is
// under way, and it is emptied as the operation is answered.
class GrpcCore : public std::enable_shared_from_this<GrpcCore> {
 public:
  GrpcCore(asio::io_context& io, StreamPtr lower, Log& log, std::string label)
      : io_(io), lower_(std::move(lower)), log_(log), label_(std::move(label)) {
    input_.resize(kInputBytes);
    output_.resize(kMaxSendHeader + kMaxSendPayload);
  }

  // There is one slot for buffer and handler, so the next read must wait for this one's handler,
  // and the buffer must stay valid until then. Bytes already in input_ are served without asking
  // the lower stream.
  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (closed_ || failure_) return post(std::move(handler), stoppedError(), 0);
    if (ended_) return post(std::move(handler), asio::error::eof, 0);
    // An empty buffer must not get to continueRead(): skipping a field moves on by at most the
    // buffer's size per turn, so it would loop forever.
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    readBuffer_ = buffer;
    readHandler_ = std::move(handler);
    continueRead();
  }

  void asyncWrite(asio::const_buffer buffer, IoHandler handler) {
    if (closed_ || failure_) return post(std::move(handler), stoppedError(), 0);
    // Nothing to send, so no empty message goes out.
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    writeBuffer_ = buffer;
    writeOffset_ = 0;
    writeHandler_ = std::move(handler);
    writeNext();
  }

  // No closing message is written; the end of the lower stream's sending side stands for the end
  // of the data.
  void shutdownSend() {
    if (closed_ || failure_) return;
    lower_->shutdownSend();
  }

  void close() {
    if (closed_) return;
    // Set before the lower stream is closed, so that its handlers return early and the waiting
    // ones are answered just once, here.
    closed_ = true;
    lower_->close();
    if (readHandler_) post(std::exchange(readHandler_, nullptr), asio::error::operation_aborted, 0);
    if (writeHandler_) {
      post(std::exchange(writeHandler_, nullptr), asio::error::operation_aborted, 0);
    }
  }

 private:
  std::error_code stoppedError() const {
    // The failure takes precedence, so a caller learns the real cause even after close().
    return failure_ ? failure_ : std::error_code(asio::error::operation_aborted);
  }
  void post(IoHandler handler, std::error_code error, size_t bytes) {
    postCompletion(io_, std::move(handler), error, bytes);
  }

  // Keeps the first error as the lasting one. Both waiting handlers get it, since the call is of
  // no use in either direction any more.
  void fail(std::error_code error) {
    if (!failure_) failure_ = error;
    lower_->close();
    if (readHandler_) post(std::exchange(readHandler_, nullptr), failure_, 0);
    if (writeHandler_) post(std::exchange(writeHandler_, nullptr), failure_, 0);
  }

  // --- reading: message prefix, then protobuf fields; data fields go to the caller ---

  void continueRead() {
    // Each turn is in one of three states: inside a field's value (fieldLeft_ > 0), before a
    // message prefix (messageLeft_ is 0), or before a field. The three bytes "abc" arrive as 00 00
    // 00 00 05, 0A 03, then the data; messageLeft_ goes 5, 3, 0. The loop ends when the read is
    // answered or more input is needed.
    while (readHandler_) {
      const size_t buffered = inputEnd_ - inputBegin_;
      const uint8_t* at = input_.data() + inputBegin_;
      if (fieldLeft_ > 0) {
        const size_t want = std::min<size_t>(fieldLeft_, readBuffer_.size());
        if (buffered == 0) return readMore();
        const size_t bytes = std::min(want, buffered);
        if (skipping_) {
          inputBegin_ += bytes;
          fieldLeft_ -= bytes;
          messageLeft_ -= bytes;
          continue;
        }
        std::memcpy(readBuffer_.data(), at, bytes);
        inputBegin_ += bytes;
        fieldLeft_ -= bytes;
        messageLeft_ -= bytes;
        // One piece per read, even if more is buffered; the rest is served by the next call.
        return post(std::exchange(readHandler_, nullptr), {}, bytes);
      }
      if (messageLeft_ == 0) {
        if (buffered < 5) return readMore();
        if (at[0] != 0) return protocolError("a compressed gRPC message (none was offered)");
        const uint32_t length = static_cast<uint32_t>(at[1]) << 24 |
                                static_cast<uint32_t>(at[2]) << 16 |
                                static_cast<uint32_t>(at[3]) << 8 | at[4];
        if (length > kMaxGrpcMessage) {
          return protocolError("a gRPC message of " + std::to_string(length) +
                               " bytes, over the limit of " + std::to_string(kMaxGrpcMessage));
        }
        inputBegin_ += 5;
        // An empty message leaves this at 0, and the next turn simply expects another prefix.
        messageLeft_ = length;
        continue;
      }
      // A field: tag, then for length-delimited fields the length.
      uint64_t tag = 0;
      // Looks no further than the end of the message, so that a truncated tag cannot borrow bytes
      // from the next one.
      const int tagBytes = getVarint(at, std::min<size_t>(buffered, messageLeft_), tag);
      if (tagBytes < 0) return protocolError();
      if (tagBytes == 0) {
        // With the whole rest of the message at hand, waiting cannot complete the varint;
        // otherwise its end may still be on the way.
        if (buffered >= messageLeft_) return protocolError();  // the message ends inside it
        return readMore();
      }
      const uint64_t wireType = tag & 7;
      // Nothing is consumed until the header is complete. If the length is still to come, the next
      // pass parses the tag again from the same place.
      size_t headerBytes = static_cast<size_t>(tagBytes);
      uint64_t length = 0;
      if (wireType == 2) {
        const size_t limit = std::min<size_t>(buffered, messageLeft_) - headerBytes;
        const int lengthBytes = getVarint(at + headerBytes, limit, length);
        if (lengthBytes < 0) return protocolError();
        if (lengthBytes == 0) {
          if (buffered >= messageLeft_) return protocolError();
          return readMore();
        }
        headerBytes += static_cast<size_t>(lengthBytes);
      } else if (wireType == 0) {
        // A varint field has no length, so its value is read along with the header and nothing is
        // left to skip.
        uint64_t ignored = 0;
        const size_t limit = std::min<size_t>(buffered, messageLeft_) - headerBytes;
        const int valueBytes = getVarint(at + headerBytes, limit, ignored);
        if (valueBytes < 0) return protocolError();
        if (valueBytes == 0) {
          if (buffered >= messageLeft_) return protocolError();
          return readMore();
        }
        headerBytes += static_cast<size_t>(valueBytes);
      } else if (wireType == 1) {
        length = 8;
      } else if (wireType == 5) {
        length = 4;
      } else {
        return protocolError();
      }
      if (headerBytes + length > messageLeft_) return protocolError();
      inputBegin_ += headerBytes;
      messageLeft_ -= headerBytes;
      fieldLeft_ = length;
      // Compares the whole tag, so field 1 with another wire type is skipped too. If a message
      // holds several data fields, their contents come out one after another.
      skipping_ = tag != ((1 << 3) | 2);  // field 1, length-delimited: the data
    }
  }

  void readMore() {
    // Moves the unparsed rest to the front to make room behind it. That rest is at most an
    // unfinished prefix or field header, since field data is used up before more is read, so the
    // read below always has space.
    if (inputBegin_ > 0) {
      std::memmove(input_.data(), input_.data() + inputBegin_, inputEnd_ - inputBegin_);
      inputEnd_ -= inputBegin_;
      inputBegin_ = 0;
    }
    lower_->asyncReadSome(asio::buffer(input_.data() + inputEnd_, input_.size() - inputEnd_),
                          [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                            if (self->closed_ || self->failure_) return;
                            if (error == asio::error::eof) {
                              // The end is in order only between messages. messageLeft_ includes
                              // the value of the current field, so a cut inside one is caught as
                              // well.
                              if (self->messageLeft_ > 0 || self->inputEnd_ > self->inputBegin_) {
                                return self->protocolError();
                              }
                              self->ended_ = true;
                              return self->post(std::exchange(self->readHandler_, nullptr),
                                                asio::error::eof, 0);
                            }
                            if (error) return self->fail(error);
                            self->inputEnd_ += bytes;
                            self->continueRead();
                          });
  }

  void protocolError(const std::string& reason = "a malformed gRPC message") {
    log_.warning(label_ + ": " + reason);
    fail(TransportError::grpcProtocol);
  }

  // --- writing: each chunk of the caller's buffer as one message ---

  void writeNext() {
    // Sends one chunk and is called again when the lower stream has taken it. A write of 100000
    // bytes goes out as messages with 65536 and 34464 bytes of payload.
    if (!writeHandler_) return;
    if (writeOffset_ == writeBuffer_.size()) {
      // Reports the caller's own bytes, without the framing.
      return post(std::exchange(writeHandler_, nullptr), {}, writeBuffer_.size());
    }
    const size_t size = std::min(writeBuffer_.size() - writeOffset_, kMaxSendPayload);
    uint8_t field[11];
    field[0] = (1 << 3) | 2;
    // For a full chunk of 65536 bytes the length takes three bytes, so the field header is 4 and
    // the message 65540 long.
    const size_t fieldHeader = 1 + putVarint(field + 1, size);
    const size_t messageLength = fieldHeader + size;
    // The same buffer serves each message, which works because the next one is built only after
    // the lower stream has finished with this one.
    uint8_t* out = output_.data();
    out[0] = 0;
    out[1] = static_cast<uint8_t>(messageLength >> 24);
    out[2] = static_cast<uint8_t>(messageLength >> 16);
    out[3] = static_cast<uint8_t>(messageLength >> 8);
    out[4] = static_cast<uint8_t>(messageLength);
    std::memcpy(out + 5, field, fieldHeader);
    std::memcpy(out + 5 + fieldHeader,
                static_cast<const uint8_t*>(writeBuffer_.data()) + writeOffset_, size);
    writeOffset_ += size;
    lower_->asyncWrite(asio::buffer(out, 5 + messageLength),
                       [self = shared_from_this()](const std::error_code& error, size_t) {
                         if (self->closed_ || self->failure_) return;
                         if (error) return self->fail(error);
                         self->writeNext();
                       });
  }

  asio::io_context& io_;
  StreamPtr lower_;
  Log& log_;
  std::string label_;

  std::vector<uint8_t> input_;
  // The bytes from inputBegin_ up to inputEnd_ have been received but not yet parsed.
  size_t inputBegin_ = 0;
  size_t inputEnd_ = 0;
  uint64_t messageLeft_ = 0;  // bytes of the current message not yet parsed
  uint64_t fieldLeft_ = 0;    // bytes of the current field's value
  bool skipping_ = false;     // the current field is not data
  bool ended_ = false;
  asio::mutable_buffer readBuffer_;
  IoHandler readHandler_;

  // One framed message, sized once for the largest header and payload.
  std::vector<uint8_t> output_;
  asio::const_buffer writeBuffer_;
  size_t writeOffset_ = 0;
  IoHandler writeHandler_;

  bool closed_ = false;
  std::error_code failure_;
};

bool unreservedInPath(unsigned char c) {
  // strchr also finds the terminating zero of its string, so a zero byte would pass; the caller
  // has to rule it out first.
  return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

}  // namespace

std::string grpcPath(const std::string& serviceName, bool multi) {
  static const char* kHex = "0123456789ABCDEF";
  std::string path = "/";
  for (unsigned char c : serviceName) {
    // A slash is not among the allowed characters, so the service name stays a single path
    // segment: "a/b" gives "/a%2Fb/Tun".
    if (c != 0 && unreservedInPath(c)) {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    }
  }
  return path + (multi ? "/TunMulti" : "/Tun");
}

Http2Request grpcRequest(const GrpcTarget& target) {
  Http2Request request;
  request.method = "POST";
  request.scheme = target.scheme;
  request.authority = target.authority;
  request.path = grpcPath(target.serviceName, target.multi);
  // gRPC servers expect "te: trailers", as the final status of a call comes in the trailers.
  request.headers = {
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"user-agent", target.userAgent.empty() ? "grpc-vantorq/1" : target.userAgent}};
  return request;
}

// Each check returns the reason for a refusal, or nothing to accept.
Http2ResponseChecks grpcResponseChecks() {
  Http2ResponseChecks checks;
  checks.onHeaders = [](const HeaderList& headers) -> std::optional<std::string> {
    const auto status = header(headers, ":status");
    // A missing status compares unequal to "200" as well and is reported as "(none)".
    if (status != "200") {
      return "the gRPC server answered HTTP status " + printable(status.value_or("(none)"));
    }
    const auto type = header(headers, "content-type");
    // Tests the beginning only, so that variants such as "application/grpc+proto" pass.
    if (!type || type->rfind("application/grpc", 0) != 0) {
      return "the server's answer is not gRPC (content-type " + printable(type.value_or("(none)")) +
             ")";
    }
    return statusRefusal(headers, false);  // a trailers-only answer carries its status here
  };
  checks.onTrailers = [](const HeaderList& headers) { return statusRefusal(headers, true); };
  return checks;
}

// Takes over the call's stream. The core is shared between the returned stream and its pending
// handlers, while log and io are kept by reference and must outlive both.
StreamPtr makeGrpcStream(asio::io_context& io, StreamPtr call, Log& log, std::string label) {
  return std::make_unique<LayeredStream<GrpcCore>>(
      std::make_shared<GrpcCore>(io, std::move(call), log, std::move(label)));
}

}  // namespace engine
