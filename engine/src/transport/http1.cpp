/*
 * Sends one HTTP/1.1 request over a stream it owns and hands the response body back as stream
 * reads. http1Exchange() builds the head and begin() writes it; a body write parks in a single
 * slot that pumpWrite() drains whenever no write below is in progress. A read parks in a second
 * slot, and continueRead() runs the response state machine over input_, asking the lower stream
 * for bytes when the buffered ones cannot answer the read. Both directions share closed_ and
 * failure_: a failure in either closes the lower stream and ends both slots.
 */
#include "transport/http1.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "transport/layered_stream.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr size_t kInputBytes = 64 * 1024;
constexpr size_t kMaxChunkLine = 1024;
constexpr size_t kMaxChunk = 64 * 1024;  // per outgoing chunk

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Held by shared_ptr because completions on the lower stream capture shared_from_this(): the
// object lives until the last outstanding one has run, even if the caller drops its stream first.
class Http1Core : public std::enable_shared_from_this<Http1Core> {
 public:
  // A request without a body starts with sendEnded_ set, so writes to it fail with shut_down. For
  // a counted body, length becomes the budget bodyLeft_.
  Http1Core(asio::io_context& io, StreamPtr lower, Http2ResponseChecks checks, bool chunked,
            std::optional<uint64_t> length, bool hasBody)
      : io_(io),
        lower_(std::move(lower)),
        checks_(std::move(checks)),
        chunked_(chunked),
        bodyLeft_(length.value_or(0)),
        sendEnded_(!hasBody) {
    input_.resize(kInputBytes);
  }

  // writing_ is set before the head goes out, so a body write made meanwhile just parks its
  // buffer, and the completion calls pumpWrite() to send it. This keeps the body behind the head.
  void begin(std::string head) {
    output_.assign(head.begin(), head.end());
    writing_ = true;
    lower_->asyncWrite(asio::buffer(output_),
                       [self = shared_from_this()](const std::error_code& error, size_t) {
                         self->writing_ = false;
                         if (self->stopped()) return;
                         if (error) return self->fail(error);
                         self->pumpWrite();
                       });
  }

  // Takes one read at a time; a second gets in_progress. The buffer is the caller's memory and has
  // to stay valid until the handler is called.
  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (stopped()) return post(std::move(handler), stoppedError(), 0);
    if (readHandler_) return post(std::move(handler), asio::error::in_progress, 0);
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    readBuffer_ = buffer;
    readHandler_ = std::move(handler);
    continueRead();
  }

  void asyncWrite(asio::const_buffer buffer, IoHandler handler) {
    if (stopped()) return post(std::move(handler), stoppedError(), 0);
    if (sendEnded_ || writeHandler_) return post(std::move(handler), asio::error::shut_down, 0);
    // A counted body may not exceed its announced length: with 10 bytes left, a write of 11 fails
    // whole with message_size and none of it is sent.
    if (!chunked_ && buffer.size() > bodyLeft_) {
      return post(std::move(handler), asio::error::message_size, 0);
    }
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    writeBuffer_ = buffer;
    writeOffset_ = 0;
    writeHandler_ = std::move(handler);
    pumpWrite();
  }

  void shutdownSend() {
    if (sendEnded_ || stopped()) return;
    sendEnded_ = true;
    pumpWrite();
  }

  // closed_ is set first, so completions from the lower stream that arrive later see stopped() and
  // return; the parked handlers are ended here.
  void close() {
    if (closed_) return;
    closed_ = true;
    lower_->close();
    if (readHandler_) post(std::exchange(readHandler_, nullptr), asio::error::operation_aborted, 0);
    if (writeHandler_) {
      post(std::exchange(writeHandler_, nullptr), asio::error::operation_aborted, 0);
    }
  }

 private:
  bool stopped() const { return closed_ || static_cast<bool>(failure_); }
  std::error_code stoppedError() const {
    return failure_ ? failure_ : std::error_code(asio::error::operation_aborted);
  }
  void post(IoHandler handler, std::error_code error, size_t bytes) {
    postCompletion(io_, std::move(handler), error, bytes);
  }
  // Keeps the first error, so that later calls go on reporting the original cause through
  // stoppedError().
  void fail(std::error_code error) {
    if (!failure_) failure_ = error;
    lower_->close();
    if (readHandler_) post(std::exchange(readHandler_, nullptr), failure_, 0);
    if (writeHandler_) post(std::exchange(writeHandler_, nullptr), failure_, 0);
  }
  void malformed() { fail(TransportError::httpResponse); }

  // --- writing ---

  void pumpWrite() {
    // One write below at a time: output_ is the memory that write reads from, so it must not be
    // cleared or refilled before the completion resets writing_.
    if (writing_ || stopped()) return;
    output_.clear();
    if (writeHandler_ && writeOffset_ < writeBuffer_.size()) {
      // A 150000-byte write goes out as 65536, 65536 and 18928 bytes, the completion of one piece
      // starting the next. When chunked, the first size line is 10000, in hex.
      const size_t size = std::min(writeBuffer_.size() - writeOffset_, kMaxChunk);
      const auto* data = static_cast<const uint8_t*>(writeBuffer_.data()) + writeOffset_;
      if (chunked_) {
        char line[24];
        const int length = std::snprintf(line, sizeof line, "%zx\r\n", size);
        output_.insert(output_.end(), line, line + length);
      }
      output_.insert(output_.end(), data, data + size);
      if (chunked_) output_.insert(output_.end(), {'\r', '\n'});
      writeOffset_ += size;
      // Cannot wrap below zero, as asyncWrite() has checked the whole buffer against bodyLeft_.
      if (!chunked_) bodyLeft_ -= size;
    } else if (writeHandler_) {
      // Reached once the last piece has been written below; the caller gets the full length, not
      // the size of that piece.
      return post(std::exchange(writeHandler_, nullptr), {}, writeBuffer_.size());
    } else if (sendEnded_ && chunked_ && !lastChunkSent_) {
      // Set before the write, because its completion calls pumpWrite() again and would otherwise
      // send the end mark a second time.
      lastChunkSent_ = true;
      static constexpr char kLast[] = "0\r\n\r\n";
      output_.assign(kLast, kLast + 5);
    } else {
      return;
    }
    writing_ = true;
    lower_->asyncWrite(asio::buffer(output_),
                       [self = shared_from_this()](const std::error_code& error, size_t) {
                         self->writing_ = false;
                         if (self->stopped()) return;
                         if (error) return self->fail(error);
                         self->pumpWrite();
                       });
  }

  // --- reading: the head, then the body in its framing ---

  void continueRead() {
    // Each pass consumes bytes or changes state and goes on, or it leaves the loop: by answering
    // the read, by failing, or through readMore(), whose completion comes back here. The view into
    // input_ is rebuilt every pass, since readMore() moves the bytes.
    while (readHandler_) {
      std::string_view buffered(reinterpret_cast<const char*>(input_.data()) + inputBegin_,
                                inputEnd_ - inputBegin_);
      if (!headDone_) {
        const size_t end = buffered.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (buffered.size() >= kMaxHeadBytes) return malformed();
          return readMore();
        }
        // On false, parseHead() has already failed the exchange. After a 1xx head it returns true
        // with headDone_ still unset, so the next pass parses the head that follows.
        if (!parseHead(buffered.substr(0, end))) return;
        inputBegin_ += end + 4;
        continue;
      }
      switch (body_) {
        case Body::untilClose:
        case Body::counted:
          // Here eof comes from the count, without waiting for the server to close the connection.
          if (body_ == Body::counted && responseLeft_ == 0) {
            return post(std::exchange(readHandler_, nullptr), asio::error::eof, 0);
          }
          if (buffered.empty()) return readMore();
          return deliver(buffered.size());
        case Body::chunkData:
          // The chunk's data is used up, but the CRLF behind it has to be taken before the next
          // size line.
          if (responseLeft_ == 0) {
            body_ = Body::chunkEnd;
            continue;
          }
          if (buffered.empty()) return readMore();
          return deliver(buffered.size());
        case Body::chunkEnd:
        case Body::chunkSize:
        case Body::trailers: {
          const size_t end = buffered.find("\r\n");
          if (end == std::string_view::npos) {
            if (buffered.size() > kMaxChunkLine) return malformed();
            return readMore();
          }
          const std::string_view line = buffered.substr(0, end);
          inputBegin_ += end + 2;
          if (body_ == Body::chunkEnd) {
            if (!line.empty()) return malformed();
            body_ = Body::chunkSize;
          } else if (body_ == Body::chunkSize) {
            // Drops a chunk extension: 1a;x=1 leaves the digits 1a, which the loop turns into 1 *
            // 16 + 10 = 26.
            const std::string_view digits = trim(line.substr(0, line.find(';')));
            uint64_t size = 0;
            // 15 hex digits are 60 bits, so size cannot overflow.
            if (digits.empty() || digits.size() > 15) return malformed();
            for (char c : digits) {
              const int value = std::isdigit(static_cast<unsigned char>(c))
                                    ? c - '0'
                                    : (std::tolower(c) >= 'a' && std::tolower(c) <= 'f'
                                           ? std::tolower(c) - 'a' + 10
                                           : -1);
              if (value < 0) return malformed();
              size = size * 16 + static_cast<uint64_t>(value);
            }
            // A zero size marks the last chunk; any trailer lines after it are read and dropped up
            // to an empty line.
            if (size == 0) {
              body_ = Body::trailers;
            } else {
              responseLeft_ = size;
              body_ = Body::chunkData;
            }
          } else if (line.empty()) {
            body_ = Body::ended;
          }
          continue;
        }
        case Body::ended:
          return post(std::exchange(readHandler_, nullptr), asio::error::eof, 0);
      }
    }
  }

  // Copies the smallest of what is buffered, what the caller has room for and, for a framed body,
  // what is left of it. With 10 bytes left, 64 buffered and room for 4096 it gives 10; the other
  // 54 stay in input_ for the next pass.
  void deliver(size_t buffered) {
    size_t bytes = std::min(buffered, readBuffer_.size());
    if (body_ != Body::untilClose)
      bytes = static_cast<size_t>(std::min<uint64_t>(bytes, responseLeft_));
    std::memcpy(readBuffer_.data(), input_.data() + inputBegin_, bytes);
    inputBegin_ += bytes;
    if (body_ != Body::untilClose) responseLeft_ -= bytes;
    post(std::exchange(readHandler_, nullptr), {}, bytes);
  }

  bool parseHead(std::string_view head) {
    const size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200" is 12 characters, with the space at index 8 and the status at 9 to 11, so a
    // missing reason phrase is accepted.
    if (statusLine.size() < 12 || statusLine.substr(0, 5) != "HTTP/" ||
        statusLine.substr(8, 1) != " ") {
      malformed();
      return false;
    }
    const std::string status(statusLine.substr(9, 3));
    HeaderList headers{{":status", status}};
    std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
    bool chunked = false;
    std::optional<uint64_t> length;
    while (!rest.empty()) {
      const size_t end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        malformed();
        return false;
      }
      std::string name = lowercase(trim(line.substr(0, colon)));
      const std::string value(trim(line.substr(colon + 1)));
      if (name == "transfer-encoding")
        chunked = lowercase(value).find("chunked") != std::string::npos;
      if (name == "content-length") {
        // A number of 18 decimal digits stays below 2^64, so stoull cannot throw out_of_range.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(),
                         [](unsigned char c) { return std::isdigit(c); })) {
          malformed();
          return false;
        }
        length = std::stoull(value);
      }
      headers.emplace_back(std::move(name), value);
    }
    if (status.size() == 3 && status[0] == '1')
      return true;  // informational: the real head follows
    headDone_ = true;
    if (checks_.onHeaders) {
      if (checks_.onHeaders(headers)) {  // the check logs its reason
        fail(TransportError::httpResponse);
        return false;
      }
    }
    // Chunked framing wins over a Content-Length sent along with it, as HTTP/1.1 requires; with
    // neither, the body runs until the server closes.
    if (chunked) {
      body_ = Body::chunkSize;
    } else if (length) {
      body_ = Body::counted;
      responseLeft_ = *length;
    } else {
      body_ = Body::untilClose;
    }
    return true;
  }

  // Moves the unread bytes to the front to make room behind them. No more than one read below is
  // outstanding: this runs for a parked read, and another caller read is turned away until that
  // one is answered.
  void readMore() {
    if (inputBegin_ > 0) {
      std::memmove(input_.data(), input_.data() + inputBegin_, inputEnd_ - inputBegin_);
      inputEnd_ -= inputBegin_;
      inputBegin_ = 0;
    }
    if (inputEnd_ == input_.size()) return malformed();
    lower_->asyncReadSome(asio::buffer(input_.data() + inputEnd_, input_.size() - inputEnd_),
                          [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                            if (self->stopped()) return;
                            if (error == asio::error::eof) {
                              // Closing is the regular end for untilClose alone. In other states
                              // the response was cut short and must not look complete.
                              if (self->headDone_ && self->body_ == Body::untilClose) {
                                return self->post(std::exchange(self->readHandler_, nullptr),
                                                  asio::error::eof, 0);
                              }
                              return self->malformed();  // ended inside the head or the framing
                            }
                            if (error) return self->fail(error);
                            self->inputEnd_ += bytes;
                            self->continueRead();
                          });
  }

  // untilClose and counted frame a whole body. A chunked one cycles through chunkSize, chunkData
  // and chunkEnd, then goes from chunkSize through trailers to ended.
  enum class Body { untilClose, counted, chunkSize, chunkData, chunkEnd, trailers, ended };

  asio::io_context& io_;
  StreamPtr lower_;
  Http2ResponseChecks checks_;
  const bool chunked_;
  uint64_t bodyLeft_;  // of a counted request body
  bool sendEnded_;
  bool lastChunkSent_ = false;

  std::vector<uint8_t> input_;
  size_t inputBegin_ = 0;
  size_t inputEnd_ = 0;
  bool headDone_ = false;
  Body body_ = Body::untilClose;
  // Bytes left of a counted body, or of the current chunk.
  uint64_t responseLeft_ = 0;
  asio::mutable_buffer readBuffer_;
  IoHandler readHandler_;

  std::vector<uint8_t> output_;
  bool writing_ = false;
  asio::const_buffer writeBuffer_;
  size_t writeOffset_ = 0;
  IoHandler writeHandler_;

  bool closed_ = false;
  std::error_code failure_;
};

}  // namespace

StreamPtr http1Exchange(asio::io_context& io, StreamPtr connection, const Http1Request& request,
                        Http2ResponseChecks checks) {
  const bool chunked = request.hasBody && !request.contentLength;
  std::string head =
      request.method + " " + request.target + " HTTP/1.1\r\nHost: " + request.host + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  if (request.hasBody && request.contentLength) {
    head += "Content-Length: " + std::to_string(*request.contentLength) + "\r\n";
  }
  head += "\r\n";
  auto core = std::make_shared<Http1Core>(io, std::move(connection), std::move(checks), chunked,
                                          request.contentLength, request.hasBody);
  // begin() uses shared_from_this(), so a shared_ptr has to own the core before it runs.
  core->begin(std::move(head));
  return std::make_unique<LayeredStream<Http1Core>>(core);
}

}  // namespace engine
