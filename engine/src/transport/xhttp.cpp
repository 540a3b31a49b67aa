/*
 * Turns one logical byte stream into HTTP requests made through a caller-supplied opener, with the
 * request pattern chosen by the mode string. xhttpConnect builds a shared core and starts it; once
 * the first request is open, the caller gets a stream layered on that core. Reads go straight to
 * the download body, while writes are parked in the core and moved on by pumpUpload, which runs
 * again after each completed upload step. The flags uploadBusy_, closed_ and failure_ decide
 * whether that pump may act, so callbacks update them before they call it again.
 */
#include "transport/xhttp.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "transport/layered_stream.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

// Builds a random UUID in text form, 36 characters grouped 8-4-4-4-12. The masks keep the random
// low bits and force the fixed high ones: 0xff becomes 0x4f in byte 6 and 0xbf in byte 8.
std::string sessionId() {
  uint8_t bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

// Makes server-supplied text fit for a log line: at most 120 characters, with bytes outside
// 0x20..0x7e replaced, so "2\n0" becomes "2?0" and cannot break the line.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 120)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// Session state shared by the layered stream and the pending callbacks, which hold it through
// shared_from_this. Nothing is locked, so calls and completions must not run concurrently.
class XhttpCore : public std::enable_shared_from_this<XhttpCore> {
 public:
  XhttpCore(asio::io_context& io, XhttpOpener opener, XhttpTarget target, Log& log,
            std::string label)
      : io_(io),
        opener_(std::move(opener)),
        target_(std::move(target)),
        log_(log),
        label_(std::move(label)),
        session_(sessionId()),
        postTimer_(io) {}

  void start(XhttpHandler handler) {
    startHandler_ = std::move(handler);
    const bool one = target_.mode == "stream-one";
    XhttpRequest request;
    if (one) {
      request = make("POST", target_.path);
      request.hasBody = true;
      if (!target_.settings.noGrpcHeader)
        request.headers.emplace_back("content-type", "application/grpc");
    } else {
      request = make("GET", target_.path + session_);
    }
    // The opener must not run its callback before it returns: the assignment here would then store
    // a cancel function for an opening that has already finished.
    cancelOpen_ =
        opener_(request, checks("download"),
                [self = shared_from_this(), one](const std::error_code& error,
                                                 const std::string& reason, StreamPtr body) {
                  self->cancelOpen_ = nullptr;
                  // close() has already posted operation_aborted to the start handler, so there is
                  // nobody left to tell.
                  if (self->closed_) return;
                  if (error) return self->failStart(error, reason);
                  self->download_ = std::move(body);
                  if (one) self->upload_ = nullptr;  // the same request carries both
                  // Emptied before the call, so a close() made from inside the handler does not
                  // also report a cancelled start.
                  auto start = std::exchange(self->startHandler_, nullptr);
                  start({}, "", std::make_unique<LayeredStream<XhttpCore>>(self));
                  self->pumpUpload();
                });
  }

  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (closed_ || failure_) return post(std::move(handler), stoppedError(), 0);
    download_->asyncReadSome(buffer, [self = shared_from_this(), handler = std::move(handler)](
                                         const std::error_code& error, size_t bytes) {
      // End of file is not a failure: the upload may go on after the download has ended. Other
      // errors stop later reads and writes too, but those that arrive after close() are not
      // recorded, so stoppedError() keeps giving operation_aborted.
      if (error && error != asio::error::eof && !self->closed_) {
        self->failure_ = error;
      }
      handler(error, bytes);
    });
  }

  // Accepts one write at a time; a second one, or one after shutdownSend(), gets shut_down. The
  // bytes are not copied, so the caller's buffer must stay valid until the handler runs. An empty
  // write completes at once without causing a request.
  void asyncWrite(asio::const_buffer buffer, IoHandler handler) {
    if (closed_ || failure_) return post(std::move(handler), stoppedError(), 0);
    if (writeHandler_ || sendEnded_) return post(std::move(handler), asio::error::shut_down, 0);
    if (buffer.size() == 0) return post(std::move(handler), {}, 0);
    writeBuffer_ = buffer;
    writeOffset_ = 0;
    writeHandler_ = std::move(handler);
    pumpUpload();
  }

  // In the streaming modes the end goes out after a pending write, because streamWrite looks at
  // writeHandler_ first. If a write is in flight, the pump returns here and its completion sends
  // the end.
  void shutdownSend() {
    if (sendEnded_ || closed_ || failure_) return;
    sendEnded_ = true;
    pumpUpload();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // The member is emptied before the call, so a callback that clears cancelOpen_ does not
    // destroy the function while it is running.
    if (cancelOpen_) std::exchange(cancelOpen_, nullptr)();
    postTimer_.cancel();
    if (download_) download_->close();
    if (upload_) upload_->close();
    if (startHandler_) {
      asio::post(io_, [handler = std::exchange(startHandler_, nullptr)] {
        handler(asio::error::operation_aborted, "cancelled", nullptr);
      });
    }
    if (writeHandler_) {
      post(std::exchange(writeHandler_, nullptr), asio::error::operation_aborted, 0);
    }
  }

 private:
  XhttpRequest make(const std::string& method, const std::string& target) {
    XhttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = target_.settings.headers;
    // Drawn anew for each request, so lengths vary within the range. A draw of 3 appends
    // "?x_padding=XXX"; zero or less adds no Referer, which also keeps a negative number out of
    // the size_t cast.
    const int64_t padding = drawFrom(target_.settings.paddingBytes);
    if (padding > 0) {
      request.headers.emplace_back("referer", target_.refererBase + target + "?x_padding=" +
                                                  std::string(static_cast<size_t>(padding), 'X'));
    }
    return request;
  }

  Http2ResponseChecks checks(const std::string& what) {
    Http2ResponseChecks checks;
    // Captures the label by value and the log by reference, not the core, so the log must outlive
    // these checks. Headers without ":status" pass.
    checks.onHeaders = [&log = log_, label = label_,
                        what](const HeaderList& headers) -> std::optional<std::string> {
      for (const auto& [name, value] : headers) {
        if (name == ":status" && value != "200") {
          const std::string reason = "the XHTTP server answered the " + what +
                                     " request with HTTP status " + printable(value);
          log.warning(label + ": " + reason);
          return reason;
        }
      }
      return std::nullopt;
    };
    return checks;
  }

  std::error_code stoppedError() const {
    return failure_ ? failure_ : std::error_code(asio::error::operation_aborted);
  }
  void post(IoHandler handler, std::error_code error, size_t bytes) {
    postCompletion(io_, std::move(handler), error, bytes);
  }

  void failStart(const std::error_code& error, const std::string& reason) {
    failure_ = error;
    if (startHandler_) {
      asio::post(io_, [handler = std::exchange(startHandler_, nullptr), error, reason] {
        handler(error, reason, nullptr);
      });
    }
  }

  // A broken upload ends the whole session, since half of it is of no use. failure_ is set before
  // the streams are closed, so upload callbacks that then report follow-on errors stop at the
  // guard above.
  void failUpload(const std::error_code& error, const std::string& reason) {
    if (closed_ || failure_) return;
    failure_ = error;
    log_.warning(label_ + ": upload: " + reason);
    if (download_) download_->close();
    if (upload_) upload_->close();
    if (writeHandler_) post(std::exchange(writeHandler_, nullptr), error, 0);
  }

  // --- upload ---

  void pumpUpload() {
    // Admits one upload operation at a time, and none before the download is open. Returning loses
    // nothing: the write stays in writeHandler_ and the end in sendEnded_ until the next pump.
    if (closed_ || failure_ || !download_ || uploadBusy_) return;
    if (target_.mode == "packet-up") return pumpPacket();
    if (target_.mode == "stream-one") {
      return streamWrite(*download_);
    }
    // stream-up: the upload request opens with the first need for it.
    if (!upload_) {
      // A shutdown without any write also opens the request, so that the server sees an empty
      // upload end.
      if (!writeHandler_ && !sendEnded_) return;
      uploadBusy_ = true;
      XhttpRequest request = make("POST", target_.path + session_);
      request.hasBody = true;
      if (!target_.settings.noGrpcHeader)
        request.headers.emplace_back("content-type", "application/grpc");
      cancelOpen_ = opener_(request, checks("upload"),
                            [self = shared_from_this()](const std::error_code& error,
                                                        const std::string& reason, StreamPtr body) {
                              self->cancelOpen_ = nullptr;
                              self->uploadBusy_ = false;
                              if (self->closed_) return;
                              if (error) return self->failUpload(error, reason);
                              self->upload_ = std::move(body);
                              self->drainUploadResponse();
                              self->pumpUpload();
                            });
      return;
    }
    streamWrite(*upload_);
  }

  // The stream-up response has nothing for us; reading it notices a refusal or a reset.
  void drainUploadResponse() {
    upload_->asyncReadSome(asio::buffer(drain_),
                           [self = shared_from_this()](const std::error_code& error, size_t) {
                             if (self->closed_ || self->failure_) return;
                             // The response ending early is no error; only the draining stops, and
                             // writes continue.
                             if (error == asio::error::eof) return;
                             if (error) return self->failUpload(error, error.message());
                             self->drainUploadResponse();
                           });
  }

  void streamWrite(Stream& stream) {
    if (writeHandler_) {
      uploadBusy_ = true;
      stream.asyncWrite(writeBuffer_,
                        [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                          self->uploadBusy_ = false;
                          // close() has already taken writeHandler_ and completed it, so it must
                          // not be used here.
                          if (self->closed_) return;
                          if (error) return self->failUpload(error, error.message());
                          self->post(std::exchange(self->writeHandler_, nullptr), {}, bytes);
                          self->pumpUpload();
                        });
    } else if (sendEnded_ && !endSent_) {
      endSent_ = true;
      stream.shutdownSend();
    }
  }

  // Sends the pending write as a chain of POSTs and completes it when the last is answered. With a
  // steady limit of 1000, a write of 2500 bytes goes out as 1000, 1000 and 500; the next pass
  // finds the offset at 2500 and reports 2500 bytes.
  void pumpPacket() {
    if (!writeHandler_) return;
    if (writeOffset_ == writeBuffer_.size()) {
      return post(std::exchange(writeHandler_, nullptr), {}, writeBuffer_.size());
    }
    const auto now = Clock::now();
    const auto interval = std::chrono::milliseconds(drawFrom(target_.settings.minPostsIntervalMs));
    if (lastPost_ && now < *lastPost_ + interval) {
      // Marks the wait as busy, so another pump cannot start a second timer or post early.
      uploadBusy_ = true;
      postTimer_.expires_at(*lastPost_ + interval);
      postTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
        self->uploadBusy_ = false;
        if (error || self->closed_) return;
        // The interval is drawn again on the next pass. Without this reset, a wait of 20 ms
        // followed by a draw of 40 would make the same chunk wait twice.
        self->lastPost_.reset();
        self->pumpUpload();
      });
      return;
    }
    // At least one byte, since a limit of zero would send empty POSTs without ever advancing the
    // offset.
    const auto limit =
        static_cast<size_t>(std::max<int64_t>(1, drawFrom(target_.settings.maxEachPostBytes)));
    const size_t size = std::min(writeBuffer_.size() - writeOffset_, limit);
    postBody_ = asio::buffer(static_cast<const uint8_t*>(writeBuffer_.data()) + writeOffset_, size);
    XhttpRequest request = make("POST", target_.path + session_ + "/" + std::to_string(seq_++));
    request.hasBody = true;
    request.contentLength = size;
    // The interval counts from the start of a POST, so if its answer takes longer than that, the
    // next one goes out without waiting.
    lastPost_ = now;
    // Stays set through opening, writing and the whole response; awaitPostResponse clears it. This
    // keeps the POSTs strictly in sequence.
    uploadBusy_ = true;
    cancelOpen_ = opener_(request, checks("upload"),
                          [self = shared_from_this()](const std::error_code& error,
                                                      const std::string& reason, StreamPtr body) {
                            self->cancelOpen_ = nullptr;
                            if (self->closed_) return;
                            if (error) return self->failUpload(error, reason);
                            self->upload_ = std::move(body);
                            self->sendPost();
                          });
  }

  void sendPost() {
    upload_->asyncWrite(postBody_,
                        [self = shared_from_this()](const std::error_code& error, size_t bytes) {
                          if (self->closed_) return;
                          if (error) return self->failUpload(error, error.message());
                          self->upload_->shutdownSend();
                          self->writeOffset_ += bytes;
                          self->awaitPostResponse();
                        });
  }

  // Reads and discards the response up to its end, and only then drops the stream and lets the
  // next chunk go.
  void awaitPostResponse() {
    upload_->asyncReadSome(asio::buffer(drain_),
                           [self = shared_from_this()](const std::error_code& error, size_t) {
                             if (self->closed_) return;
                             if (!error) return self->awaitPostResponse();
                             if (error != asio::error::eof)
                               return self->failUpload(error, error.message());
                             self->upload_->close();
                             self->upload_ = nullptr;
                             self->uploadBusy_ = false;
                             self->pumpUpload();
                           });
  }

  asio::io_context& io_;
  XhttpOpener opener_;
  XhttpTarget target_;
  Log& log_;
  std::string label_;
  std::string session_;
  XhttpHandler startHandler_;
  // One slot serves both directions, because no upload request is opened until the download's
  // opening has finished.
  std::function<void()> cancelOpen_;

  StreamPtr download_;  // for stream-one also the upload
  StreamPtr upload_;    // stream-up: the streaming POST; packet-up: the POST in flight
  bool uploadBusy_ = false;
  uint64_t seq_ = 0;
  std::optional<Clock::time_point> lastPost_;
  asio::steady_timer postTimer_;
  // Points into writeBuffer_, and so into the caller's memory.
  asio::const_buffer postBody_;
  std::array<uint8_t, 4096> drain_{};

  asio::const_buffer writeBuffer_;
  size_t writeOffset_ = 0;
  IoHandler writeHandler_;
  bool sendEnded_ = false;
  bool endSent_ = false;

  bool closed_ = false;
  std::error_code failure_;
};

}  // namespace

// An empty or reversed range gives its lower bound. Otherwise the remainder is taken over the
// inclusive span: for 100..103 the span is 4, and a random value of 10 gives 100 + 2 = 102.
int64_t drawFrom(const IntRange& range) {
  if (range.to <= range.from) return range.from;
  uint64_t random = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
  return range.from +
         static_cast<int64_t>(random % static_cast<uint64_t>(range.to - range.from + 1));
}

std::function<void()> xhttpConnect(asio::io_context& io, XhttpOpener opener, XhttpTarget target,
                                   Log& log, std::string label, XhttpHandler handler) {
  auto core =
      std::make_shared<XhttpCore>(io, std::move(opener), std::move(target), log, std::move(label));
  // A separate step from construction, because start() calls shared_from_this(), which needs an
  // owning shared_ptr to exist.
  core->start(std::move(handler));
  // The weak pointer keeps the cancel function from prolonging the session. It calls close(), so
  // using it after the start has succeeded ends the running session as well.
  return [weak = std::weak_ptr<XhttpCore>(core)] {
    if (auto live = weak.lock()) live->close();
  };
}

}  // namespace engine
