/*
 * Speaks the client side of WebSocket over a lower stream and presents the result as a plain byte
 * stream. An HTTP/1.1 upgrade request goes out first, and only a valid 101 answer gives the caller
 * a LayeredStream around the connection core. Reads parse frames out of input_ until payload is
 * found and deal with control frames on the way, so pings are answered only while a read is
 * pending. Writes are cut into masked binary frames and pass through pumpWrite, which keeps a
 * single lower write in flight. Callbacks from the lower stream hold a shared pointer to the core
 * and return early once closed_ or failure_ is set.
 */
#include "transport/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "transport/layered_stream.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

// The response head is collected in input_, so this must not exceed kInputBytes. Frame bytes that
// arrive together with the head count towards it too.
constexpr size_t kMaxHandshakeBytes = 16 * 1024;
// Buffered input holds at most one frame header plus one control frame between data payloads,
// which are read straight into the caller's buffer; a larger buffer just saves reads.
constexpr size_t kInputBytes = 64 * 1024;
// A full frame is 65536 bytes, one more than 0xffff, so it takes the eight-byte length form.
constexpr size_t kMaxFramePayload = 64 * 1024;  // per outgoing data frame
// Worst case: 2 fixed bytes, 8 bytes of extended length and 4 bytes of masking key.
constexpr size_t kMaxFrameHeader = 14;
constexpr size_t kMaxControlPayload = 125;

// Bit 0x08 separates control frames from data frames; continueRead relies on this when it tests
// the opcode.
enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Every 3 input bytes, rounded up, become 4 characters. The extra byte is for the terminating NUL
// that EVP_EncodeBlock writes, and the resize drops it again: 16 bytes need 25 bytes of room and
// yield 24 characters.
std::string base64(const unsigned char* data, size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into the argument, so it lives no longer than the caller's text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// For log lines: the server's text, cut short and with control characters replaced.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 120)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// Looks for a token in a comma-separated header value, ignoring case and surrounding blanks. The
// token itself must be passed in lower case. "keep-alive, Upgrade" contains "upgrade" as its
// second item.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (lowercase(trim(list.substr(0, comma))) == token) return true;
    // This exit has to come before remove_prefix: npos + 1 wraps to 0, so the list would never
    // shrink and the loop would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Checks a response head (without its final empty line); the reason when it is not an
// acceptable upgrade.
std::optional<std::string> checkUpgradeResponse(std::string_view head, const std::string& key) {
  const size_t firstEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, firstEnd);
  // "HTTP/1.1 " takes 9 characters and the code 3, so 12 is the shortest acceptable line. If there
  // is a 13th character it must be a space, which refuses "HTTP/1.1 1010".
  if (statusLine.size() < 12 || statusLine.substr(0, 9) != "HTTP/1.1 " ||
      statusLine.substr(9, 3) != "101" || (statusLine.size() > 12 && statusLine[12] != ' ')) {
    return "upgrade refused: " + printable(statusLine);
  }
  bool upgrade = false, connection = false, accept = false;
  std::string_view rest = firstEnd == std::string_view::npos ? "" : head.substr(firstEnd + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // The last header line has no CRLF, because the head was cut just before its closing
    // "\r\n\r\n"; a missing line end therefore means nothing is left.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "malformed header line: " + printable(line);
    const std::string name = lowercase(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "upgrade") upgrade = lowercase(value) == "websocket";
    if (name == "connection") connection = hasToken(value, "upgrade");
    // Compared exactly, unlike the values above, because base64 is case-sensitive.
    if (name == "sec-websocket-accept") accept = value == webSocketAccept(key);
    // We offered neither; a server that picks one anyway speaks something we cannot read.
    if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
      return "server chose an extension or subprotocol that was not offered";
    }
  }
  if (!upgrade || !connection) return std::string("response lacks the upgrade headers");
  if (!accept) return std::string("wrong Sec-WebSocket-Accept");
  return std::nullopt;
}

// XORs eight bytes at a time with the key repeated twice. Copying through memcpy keeps the byte
// order right on any machine and allows unaligned buffers. The tail starts at a multiple of 8, so
// key[i & 3] is still in step: 13 bytes are one wide step plus 5 single bytes starting at key[0].
// With size 0 neither pointer is touched.
void mask(uint8_t* out, const uint8_t* in, size_t size, const uint8_t key[4]) {
  uint8_t key8[8];
  for (int i = 0; i < 8; ++i) key8[i] = key[i & 3];
  uint64_t wide;
  std::memcpy(&wide, key8, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, in + i, 8);
    chunk ^= wide;
    std::memcpy(out + i, &chunk, 8);
  }
  for (; i < size; ++i) out[i] = in[i] ^ key[i & 3];
}

// Writes a masked client frame into `out` (which must hold kMaxFrameHeader + size bytes);
// returns its length.
constexpr uint16_t kCloseProtocolError = 1002;

// Close codes an endpoint may put in a close frame (RFC 6455 7.4): the defined ones below 1016
// except 1004 (reserved) and 1005, 1006, 1015 (only ever reported locally), and the ranges for
// libraries and applications.
bool isSendableCloseCode(uint16_t code) {
  // 3000 to 4999 are the library and application ranges.
  if (code >= 3000 && code <= 4999) return true;
  if (code < 1000 || code > 1014) return false;
  return code != 1004 && code != 1005 && code != 1006;
}

// The shortest length form that fits is chosen: 125 sits in the second byte itself, 300 becomes
// 126 followed by 0x01 0x2c, and 65536 becomes 127 followed by eight bytes, most significant
// first.
size_t encodeFrame(uint8_t* out, uint8_t opcode, const uint8_t* payload, size_t size) {
  size_t at = 0;
  // 0x80 is the FIN bit. Each frame is a complete message, so no continuation frames are ever
  // sent.
  out[at++] = static_cast<uint8_t>(0x80 | opcode);
  if (size < 126) {
    // Here 0x80 is the mask bit, which a client must set on every frame.
    out[at++] = static_cast<uint8_t>(0x80 | size);
  } else if (size <= 0xffff) {
    out[at++] = 0x80 | 126;
    out[at++] = static_cast<uint8_t>(size >> 8);
    out[at++] = static_cast<uint8_t>(size);
  } else {
    out[at++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      out[at++] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> shift);
    }
  }
  uint8_t key[4];
  RAND_bytes(key, sizeof key);  // RFC 6455 10.3: keys the server side cannot predict
  std::memcpy(out + at, key, 4);
  at += 4;
  mask(out + at, payload, size, key);
  return at + size;
}

// One WebSocket connection. Event-loop thread only; one user read and one user write at a time.
class WebSocketCore : public std::enable_shared_from_this<WebSocketCore> {
 public:
  WebSocketCore(asio::io_context& io, StreamPtr lower) : io_(io), lower_(std::move(lower)) {
    input_.resize(kInputBytes);
    output_.resize(kMaxFrameHeader + kMaxFramePayload);
  }

  // Starts the upgrade. key_ has to stay in the object because the server's answer is checked
  // against it later.
  void handshake(const WebSocketTarget& target, WebSocketHandler handler) {
    handshakeHandler_ = std::move(handler);
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    key_ = base64(nonce, sizeof nonce);
    request_ = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
               "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The byte count is ignored, here and in pumpWrite, so the lower stream's asyncWrite must
    // complete only after the whole buffer is written or an error occurs.
    lower_->asyncWrite(
        asio::buffer(request_), [self = shared_from_this()](const std::error_code& error, size_t) {
          if (self->closed_ || self->failure_) return;
          if (error) return self->fail(error, "sending the upgrade request: " + error.message());
          self->readHandshake();
        });
  }

  // Completes with the first payload bytes available, which may be fewer than the buffer holds.
  // The buffer must stay valid until the handler runs, since the lower stream may write into it
  // directly.
  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (closed_ || failure_) return post(std::move(handler), stoppedError(), 0);
    if (closeReceived_) return post(std::move(handler), asio::error::eof, 0);
    // Answered here because continueRead would otherwise ask the lower stream for zero bytes and
    // make no progress.
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    readBuffer_ = buffer;
    readHandler_ = std::move(handler);
    continueRead();
  }

  // Only the buffer view is kept, not a copy, so the caller's bytes must stay valid until the
  // handler runs. The handler reports the full size once all frames have been handed down.
  void asyncWrite(asio::const_buffer buffer, IoHandler handler) {
    if (closed_ || failure_) return post(std::move(handler), stoppedError(), 0);
    // Once the server's close frame has been taken in, new writes are refused.
    if (closeQueued_) return post(std::move(handler), asio::error::shut_down, 0);
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    writeBuffer_ = buffer;
    writeOffset_ = 0;
    writeHandler_ = std::move(handler);
    pumpWrite();
  }

  // WebSocket has no half-close: a close frame makes the server end both directions at once and
  // the rest of the answer would be lost. The connection ends with the other direction instead.
  void shutdownSend() {}

  // Ends the connection at once, without sending a close frame. closed_ is set before the lower
  // stream is closed so that callbacks of its aborted operations return without touching handlers;
  // a second call does nothing.
  void close() {
    if (closed_) return;
    closed_ = true;
    lower_->close();
    failPending(asio::error::operation_aborted, "cancelled");
  }

 private:
  // A recorded failure wins over a plain close, so later operations still report what broke the
  // connection.
  std::error_code stoppedError() const {
    return failure_ ? failure_ : std::error_code(asio::error::operation_aborted);
  }

  void post(IoHandler handler, std::error_code error, size_t bytes) {
    postCompletion(io_, std::move(handler), error, bytes);
  }

  void failPending(std::error_code error, const std::string& reason) {
    failPendingOperations(io_, handshakeHandler_, readHandler_, writeHandler_, error, reason);
  }

  // Keeps the first error and ends all pending operations with the one given. failure_ is set
  // before anything else so that callbacks arriving afterwards, including those caused by closing
  // the lower stream, return early.
  void fail(std::error_code error, const std::string& reason) {
    if (!failure_) failure_ = error;
    failPending(error, reason);
    lower_->close();
  }

  void protocolError(const std::string& reason) { fail(TransportError::webSocketProtocol, reason); }

  // --- opening handshake ---

  void readHandshake() {
    // Offering only the room left below the limit caps the head size; the check further down stops
    // before that room reaches zero.
    lower_->asyncReadSome(
        asio::buffer(input_.data() + inputEnd_, kMaxHandshakeBytes - inputEnd_),
        [self = shared_from_this()](const std::error_code& error, size_t bytes) {
          if (self->closed_ || self->failure_) return;
          if (error) {
            // A server that hangs up instead of answering counts as a failed handshake, not as a
            // normal end of stream.
            return self->fail(error == asio::error::eof
                                  ? std::error_code(TransportError::webSocketHandshake)
                                  : error,
                              "reading the upgrade response: " + error.message());
          }
          self->inputEnd_ += bytes;
          const std::string_view received(reinterpret_cast<const char*>(self->input_.data()),
                                          self->inputEnd_);
          const size_t end = received.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            if (self->inputEnd_ >= kMaxHandshakeBytes) {
              return self->fail(TransportError::webSocketHandshake,
                                "upgrade response head exceeds 16 KiB");
            }
            return self->readHandshake();
          }
          if (auto reason = checkUpgradeResponse(received.substr(0, end), self->key_)) {
            return self->fail(TransportError::webSocketHandshake, *reason);
          }
          // Bytes after the head stay in input_, where the first continueRead finds them before
          // asking the lower stream for more.
          self->inputBegin_ = end + 4;  // frames may follow the head at once
          auto handler = std::move(self->handshakeHandler_);
          // The member is emptied before the call, so a close() from inside the handler finds no
          // handshake left to fail.
          self->handshakeHandler_ = nullptr;
          handler({}, "", std::make_unique<LayeredStream<WebSocketCore>>(self));
        });
  }

  // --- reading frames ---

  void continueRead() {
    // Each round either delivers payload, starts one lower read, fails, or consumes a header or
    // control frame and goes on. A data frame with no payload leaves payloadLeft_ at 0, so the
    // next round simply parses the following header.
    while (readHandler_) {
      const size_t buffered = inputEnd_ - inputBegin_;
      if (payloadLeft_ > 0) {
        const size_t want = static_cast<size_t>(
            std::min<uint64_t>(payloadLeft_, static_cast<uint64_t>(readBuffer_.size())));
        if (buffered > 0) {
          const size_t bytes = std::min(want, buffered);
          std::memcpy(readBuffer_.data(), input_.data() + inputBegin_, bytes);
          inputBegin_ += bytes;
          payloadLeft_ -= bytes;
          return post(std::exchange(readHandler_, nullptr), {}, bytes);
        }
        return readPayloadDirect(want);
      }

      // Nothing is consumed until a header, or a whole control frame, is complete. readMore calls
      // back into this loop, which then parses the same frame from its first byte.
      if (buffered < 2) return readMore();
      const uint8_t* at = input_.data() + inputBegin_;
      const bool fin = at[0] & 0x80;
      const uint8_t opcode = at[0] & 0x0f;
      const uint8_t lengthCode = at[1] & 0x7f;
      if (at[0] & 0x70) return protocolError("reserved frame bits set");
      if (at[1] & 0x80) return protocolError("server frame is masked");
      // Codes 126 and 127 announce 2 or 8 further length bytes. A frame starting 0x82 0x7e 0x01
      // 0x00 has a 4-byte header and a length of 256.
      const size_t headerSize = 2 + (lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0);
      if (buffered < headerSize) return readMore();
      uint64_t length = lengthCode;
      if (lengthCode >= 126) {
        length = 0;
        for (size_t i = 2; i < headerSize; ++i) length = (length << 8) | at[i];
        // The protocol requires the top bit of the eight-byte form to be 0.
        if (length >> 63) return protocolError("frame length out of range");
      }

      // Control frames may arrive between the fragments of a message, so this branch leaves
      // inMessage_ alone.
      if (opcode & 0x08) {
        if (!fin || length > kMaxControlPayload) return protocolError("malformed control frame");
        // A control frame is handled only when it is fully buffered. The payload limit checked
        // above makes sure it always fits into input_.
        if (buffered < headerSize + length) return readMore();
        const uint8_t* payload = at + headerSize;
        const size_t size = static_cast<size_t>(length);
        // Advancing here leaves the bytes in place, so payload remains valid below; only a later
        // lower read moves or overwrites them.
        inputBegin_ += headerSize + size;
        if (opcode == kClose) {
          if (size == 1) return protocolError("close frame with a one-byte body");
          // From here on reads end with eof and nothing more is parsed.
          closeReceived_ = true;
          if (!closeQueued_) {
            // Echo the status code (RFC 6455 5.5.1); the server then ends the connection. A code
            // no endpoint may send is answered with 1002 (protocol error), never echoed.
            std::vector<uint8_t> body;
            if (size >= 2) {
              uint16_t code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
              if (!isSendableCloseCode(code)) code = kCloseProtocolError;
              body = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xff)};
            }
            queueClose(std::move(body));
          }
          return post(std::exchange(readHandler_, nullptr), asio::error::eof, 0);
        }
        if (opcode == kPing) {
          // Only the latest ping needs an answer (RFC 6455 5.5.3).
          pong_.assign(payload, payload + size);
          // If a lower write is in flight, pumpWrite returns at once and picks up the pong when
          // that write completes.
          pongPending_ = true;
          pumpWrite();
        } else if (opcode != kPong) {
          return protocolError("unknown control opcode " + std::to_string(opcode));
        }
        continue;
      }

      if (opcode == kContinuation) {
        if (!inMessage_) return protocolError("continuation frame outside a message");
      } else if (opcode == kBinary || opcode == kText) {
        if (inMessage_) return protocolError("new message inside a fragmented one");
      } else {
        return protocolError("unknown data opcode " + std::to_string(opcode));
      }
      // A first frame without FIN opens a message and the continuation with FIN closes it. Text
      // and binary are treated alike, and message boundaries are not passed on to the caller.
      inMessage_ = !fin;
      inputBegin_ += headerSize;
      payloadLeft_ = length;
    }
  }

  // Payload bytes go straight into the caller's buffer: no copy for the bulk of the data.
  void readPayloadDirect(size_t want) {
    // Called only with an empty input buffer, so both positions can go back to the start.
    inputBegin_ = inputEnd_ = 0;
    // At most want bytes are requested, which never exceeds payloadLeft_. The next frame's header
    // therefore stays in the lower stream and payloadLeft_ cannot drop below zero.
    lower_->asyncReadSome(asio::buffer(readBuffer_.data(), want),
                          [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                            if (self->closed_ || self->failure_) return;
                            if (error == asio::error::eof) {
                              return self->protocolError("connection closed inside a frame");
                            }
                            if (error) return self->fail(error, error.message());
                            self->payloadLeft_ -= bytes;
                            self->post(std::exchange(self->readHandler_, nullptr), {}, bytes);
                          });
  }

  void readMore() {
    // Moves the unparsed rest, at most an incomplete header or control frame, to the front. The
    // move is small and leaves nearly the whole buffer free for the next read.
    if (inputBegin_ > 0) {
      std::memmove(input_.data(), input_.data() + inputBegin_, inputEnd_ - inputBegin_);
      inputEnd_ -= inputBegin_;
      inputBegin_ = 0;
    }
    lower_->asyncReadSome(asio::buffer(input_.data() + inputEnd_, input_.size() - inputEnd_),
                          [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                            if (self->closed_ || self->failure_) return;
                            if (error == asio::error::eof) {
                              // A bare TCP close between messages still ends the stream cleanly.
                              if (self->inputEnd_ == self->inputBegin_ && !self->inMessage_) {
                                return self->post(std::exchange(self->readHandler_, nullptr),
                                                  asio::error::eof, 0);
                              }
                              return self->protocolError("connection closed inside a frame");
                            }
                            if (error) return self->fail(error, error.message());
                            self->inputEnd_ += bytes;
                            self->continueRead();
                          });
  }

  // --- writing frames ---

  void queueClose(std::vector<uint8_t> body) {
    closeQueued_ = true;
    closeBody_ = std::move(body);
    pumpWrite();
  }

  // Chooses the next thing to send, and runs again after each lower write. The first check matters
  // because output_ holds just one frame and must not be overwritten while the lower stream is
  // reading it.
  void pumpWrite() {
    if (lowerWriteInFlight_ || closed_ || failure_) return;
    size_t frame = 0;
    // A pong goes ahead of the next data frame, so a long write does not hold it back. A 200 KiB
    // write goes out as four frames, and a ping can be answered between any two of them.
    if (pongPending_) {
      pongPending_ = false;
      frame = encodeFrame(output_.data(), kPong, pong_.data(), pong_.size());
    } else if (writeHandler_ && writeOffset_ < writeBuffer_.size()) {
      const size_t size = std::min(writeBuffer_.size() - writeOffset_, kMaxFramePayload);
      frame = encodeFrame(output_.data(), kBinary,
                          static_cast<const uint8_t*>(writeBuffer_.data()) + writeOffset_, size);
      // Counts bytes as framed, not as written. The branch below is reached only when no write is
      // in flight, so by then the last frame has gone down.
      writeOffset_ += size;
    } else if (writeHandler_) {
      return post(std::exchange(writeHandler_, nullptr), {}, writeBuffer_.size());
    } else if (closeQueued_ && !closeSent_) {
      closeSent_ = true;
      frame = encodeFrame(output_.data(), kClose, closeBody_.data(), closeBody_.size());
    } else {
      return;
    }
    lowerWriteInFlight_ = true;
    lower_->asyncWrite(asio::buffer(output_.data(), frame),
                       [self = shared_from_this()](const std::error_code& error, size_t) {
                         self->lowerWriteInFlight_ = false;
                         if (self->closed_ || self->failure_) return;
                         if (error) return self->fail(error, error.message());
                         self->pumpWrite();
                       });
  }

  asio::io_context& io_;
  StreamPtr lower_;
  WebSocketHandler handshakeHandler_;
  std::string key_;
  // Kept as a member because the lower write refers to its bytes after handshake() returns.
  std::string request_;

  std::vector<uint8_t> input_;  // [inputBegin_, inputEnd_) not yet parsed
  size_t inputBegin_ = 0;
  size_t inputEnd_ = 0;
  uint64_t payloadLeft_ = 0;  // of the current data frame
  bool inMessage_ = false;    // a fragmented message has begun and not finished
  bool closeReceived_ = false;
  // The caller's memory; meaningful only while readHandler_ is set.
  asio::mutable_buffer readBuffer_;
  IoHandler readHandler_;

  std::vector<uint8_t> output_;  // the frame being written
  asio::const_buffer writeBuffer_;
  size_t writeOffset_ = 0;
  IoHandler writeHandler_;
  bool lowerWriteInFlight_ = false;
  // Separate from output_, which may still be in flight when a ping arrives. A newer ping
  // overwrites a payload not yet sent.
  std::vector<uint8_t> pong_;
  bool pongPending_ = false;
  std::vector<uint8_t> closeBody_;
  bool closeQueued_ = false;
  bool closeSent_ = false;

  bool closed_ = false;
  // The first error; never cleared, so a failed connection stays failed.
  std::error_code failure_;
};

// Refuses spaces, control characters and everything outside ASCII. A space would end the target
// early in the request line, and CR or LF would start a new line. Because empty text is refused
// too, the caller may look at front() after this check.
bool validRequestTarget(const std::string& text) {
  return !text.empty() && text.size() <= 4096 &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// CR and LF lie below 0x20, so the host cannot break out of its header line.
bool validHost(const std::string& text) {
  return !text.empty() && text.size() <= 1024 &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

}  // namespace

// Derives the answer RFC 6455 expects for a key: SHA-1 over the key's base64 text, not its 16 raw
// bytes, followed by the fixed GUID. The 20-byte digest gives 28 characters.
std::string webSocketAccept(const std::string& key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string input = key + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr);
  return base64(digest, length);
}

// Takes over the lower stream and returns a function that cancels the attempt. That function also
// closes a connection already established, as long as its core is alive.
std::function<void()> webSocketConnect(asio::io_context& io, StreamPtr lower,
                                       const WebSocketTarget& target, WebSocketHandler handler) {
  // Header injection through the configured path or host is refused, not sent.
  if (!validRequestTarget(target.path) || target.path.front() != '/' || !validHost(target.host)) {
    asio::post(io, [handler = std::move(handler)] {
      handler(TransportError::webSocketHandshake, "invalid WebSocket path or host", nullptr);
    });
    // Nothing was started, so there is nothing to cancel; the posted failure is still delivered.
    return [] {};
  }
  auto core = std::make_shared<WebSocketCore>(io, std::move(lower));
  core->handshake(target, std::move(handler));
  // A weak pointer, so that holding on to the cancel function does not keep the connection alive.
  // During the handshake the callbacks of the lower stream do that.
  return [weak = std::weak_ptr<WebSocketCore>(core)] {
    if (auto live = weak.lock()) live->close();
  };
}

}  // namespace engine
