/*
 * Runs one HTTP/2 client connection on a lower stream and shares it among requests, with nghttp2
 * doing the framing. readLoop() feeds received bytes to the session, whose callbacks find the
 * Request through the stream's user data and pass it headers, data and the end of the stream. On
 * the way out, calls queue frames in the session and pumpWrite() moves them to the lower stream,
 * so code that submits something has to call it. A Request parks one read and one write. The
 * requests_ map and a request's connection_ own each other, a cycle that ends when the request
 * leaves the map.
 */
#include "transport/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "transport/layered_stream.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kInputBytes = 64 * 1024;
// mem_send output is gathered up to this much before one write to the layer below.
constexpr size_t kOutputBytes = 64 * 1024;
// Received, not yet read bytes beyond the window (padding, a server ignoring our settings) are a
// protocol fault that nghttp2 reports; this bounds a header block we collect.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The connection-level window: per-request windows bound what is buffered, so this only needs
// to be large enough not to stall other requests behind one slow reader.
constexpr int32_t kConnectionWindow = 64 * 1024 * 1024;

// The Request methods that call the connection are defined below Connection, where its type is
// complete.
class Connection;

// One request. Touched on the event-loop thread only; its connection reaches it through the map
// of open requests, the caller through a LayeredStream.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request(std::shared_ptr<Connection> connection, Http2ResponseChecks checks, bool hasBody)
      : connection_(std::move(connection)), checks_(std::move(checks)), sendEnded_(!hasBody) {}

  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler);
  void asyncWrite(asio::const_buffer buffer, IoHandler handler);
  void shutdownSend();
  void close();

  // --- called by the connection ---
  void setId(int32_t id) { id_ = id; }
  int32_t id() const { return id_; }
  // Counts names and values over one header block; false makes onHeader() reset the request.
  // headersDone() starts the count anew.
  bool addHeader(std::string name, std::string value) {
    headerBytes_ += name.size() + value.size();
    if (headerBytes_ > kMaxHeaderBytes) return false;
    pendingHeaders_.emplace_back(std::move(name), std::move(value));
    return true;
  }
  void headersDone(bool trailers);
  // Bytes wait here until they are read. nghttp2 gets credit for them in deliver(), so a slow
  // reader leaves the stream's window used up and the server has to pause, which bounds input_.
  void dataReceived(const uint8_t* data, size_t size) {
    input_.insert(input_.end(), data, data + size);
    deliver();
  }
  void remoteEnded() {
    remoteEnded_ = true;
    deliver();
  }
  void streamClosed(uint32_t errorCode);
  void fail(std::error_code error, const std::string& reason);
  // The data source nghttp2 pulls request body bytes from.
  ssize_t readBody(uint8_t* out, size_t length, uint32_t* flags);
  bool finished() const { return closed_ || failure_ || (remoteEnded_ && sendEnded_ && eofSent_); }
  const std::string& failureReason() const { return failureReason_; }

 private:
  void deliver();
  void post(IoHandler handler, std::error_code error, size_t bytes);

  // Keeps the connection alive while the caller holds the request, even if nobody holds the
  // Http2Connection any more.
  std::shared_ptr<Connection> connection_;
  Http2ResponseChecks checks_;
  // Stays -1 until open() has submitted the request: nghttp2 takes the request's address first and
  // gives out the id in return.
  int32_t id_ = -1;

  HeaderList pendingHeaders_;
  size_t headerBytes_ = 0;
  bool headersSeen_ = false;  // a final (non-1xx) response head

  std::vector<uint8_t> input_;  // [inputBegin_, end) not yet read
  size_t inputBegin_ = 0;
  bool remoteEnded_ = false;
  asio::mutable_buffer readBuffer_;
  IoHandler readHandler_;

  asio::const_buffer writeBuffer_;
  size_t writeOffset_ = 0;
  IoHandler writeHandler_;
  bool sendEnded_;
  // Set once readBody() has told nghttp2 that the body is complete, which can be later than
  // shutdownSend().
  bool eofSent_ = false;

  bool closed_ = false;
  std::error_code failure_;
  std::string failureReason_;
};

// Once begun, the connection keeps itself alive through its pending read and write, whose handlers
// hold a shared_ptr, so it takes close() or a failure to end it. The timers hold weak pointers and
// do not prolong its life.
class Connection : public Http2Connection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, StreamPtr lower, const Http2Options& options, Log& log,
             std::string label)
      : io_(io),
        lower_(std::move(lower)),
        options_(options),
        log_(log),
        label_(std::move(label)),
        pingTimer_(io),
        idleTimer_(io) {
    input_.resize(kInputBytes);
  }
  // No request can be in requests_ at this point, since each one there holds a reference to the
  // connection.
  ~Connection() override {
    if (session_) nghttp2_session_del(session_);
  }

  // Has to run once, before open(), on an object already owned by a shared_ptr. On false, the
  // destructor frees the session if it was created.
  bool begin() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::onClose);
    nghttp2_session_callbacks_set_error_callback2(callbacks, &Connection::onError);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks,
                                                                 &Connection::onInvalidFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::onFrameSent);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Turns off automatic window updates. The server regains window for bytes reported through
    // nghttp2_session_consume(): those a caller has read and those of abandoned requests.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int created = nghttp2_session_client_new2(&session_, callbacks, this, option);
    // The session has its own copy of the option and the callbacks, so both can be deleted right
    // away.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (created != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.streamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
            0) {
      return false;
    }
    lastInput_ = Clock::now();
    readLoop();
    // Sends the client preface and the SETTINGS queued above.
    pumpWrite();
    armPing();
    armIdle();
    return true;
  }

  // Returns null with a reason if the request could not be submitted. If the connection fails in
  // the pumpWrite() below, the caller still gets a stream, whose reads and writes then report the
  // error.
  StreamPtr open(const Http2Request& request, Http2ResponseChecks checks,
                 std::string& reason) override {
    if (!usable()) {
      reason = failure_ ? failureReason_ : "the HTTP/2 connection is closing";
      return nullptr;
    }
    auto core = std::make_shared<Request>(shared_from_this(), std::move(checks), request.hasBody);
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& name, const std::string& value) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    // nva holds pointers into the strings until nghttp2_submit_request() copies them, so the names
    // must be objects that live until that call; temporaries would be gone by then.
    const std::string method = ":method", scheme = ":scheme", authority = ":authority",
                      path = ":path";
    // HTTP/2 requires the pseudo-headers to come before the regular ones.
    add(method, request.method);
    add(scheme, request.scheme);
    add(authority, request.authority);
    add(path, request.path);
    for (const auto& [name, value] : request.headers) add(name, value);
    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::readBody;
    // The raw pointer becomes the stream's user data. It stays valid because requests_ holds the
    // request while the stream is open, and release() clears it before letting go. With no
    // provider, the HEADERS frame itself ends the sending side.
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                              request.hasBody ? &provider : nullptr, core.get());
    if (id < 0) {
      reason = std::string("cannot open an HTTP/2 request: ") + nghttp2_strerror(id);
      return nullptr;
    }
    core->setId(id);
    // Entered before pumpWrite(), because a connection failure there reaches the requests through
    // this map.
    requests_[id] = core;
    idleTimer_.cancel();
    pumpWrite();
    return std::make_unique<LayeredStream<Request>>(core);
  }

  bool usable() const override {
    if (closed_ || failure_ || goaway_ || !session_) return false;
    const uint32_t limit =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    // Client stream ids are odd, so stopping below 2^30 allows 2^29 = 536870912 requests, half of
    // the protocol's id range. Requests already open are not affected by a false result.
    return requests_.size() < limit && nghttp2_session_get_next_stream_id(session_) < (1u << 30);
  }

  size_t openRequests() const override { return requests_.size(); }

  // closed_ is set first, so calls coming back from requests no longer reach nghttp2. The requests
  // fail with operation_aborted but can still hand out the bytes they have buffered.
  void close() override {
    if (closed_) return;
    closed_ = true;
    pingTimer_.cancel();
    idleTimer_.cancel();
    lower_->close();
    failRequests(asio::error::operation_aborted, "cancelled");
  }

  // --- called by requests ---
  void resume(int32_t id) {
    // Wakes a body that readBody() had deferred. The result is ignored, since nghttp2 refuses when
    // nothing is deferred and then there is nothing to wake.
    if (session_ && !closed_ && !failure_) nghttp2_session_resume_data(session_, id);
    pumpWrite();
  }
  // Gives window back for bytes the caller has read; a WINDOW_UPDATE that results leaves with
  // pumpWrite().
  void consume(int32_t id, size_t bytes) {
    if (session_ && !closed_ && !failure_ && bytes > 0) {
      nghttp2_session_consume(session_, id, bytes);
      pumpWrite();
    }
  }
  // The caller is done with the request: cancel it unless it ended both ways.
  void release(Request& request, bool reset) {
    const int32_t id = request.id();
    auto found = requests_.find(id);
    // With no entry, the stream has closed or the connection has ended, and nghttp2 needs to hear
    // nothing more about it.
    if (found == requests_.end()) return;
    if (session_ && !closed_ && !failure_) {
      // nghttp2 must not reach the request once its caller let go of it.
      nghttp2_session_set_stream_user_data(session_, id, nullptr);
      if (reset) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    requests_.erase(found);
    if (requests_.empty()) armIdle();
    pumpWrite();
  }
  // Leaves the map alone: onClose() removes the entry once nghttp2 has closed the stream.
  void resetRequest(int32_t id, uint32_t code) {
    if (session_ && !closed_ && !failure_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
      pumpWrite();
    }
  }
  void logRequestFailure(const std::string& reason) { log_.warning(label_ + ": " + reason); }
  asio::io_context& io() { return io_; }
  const std::string& label() const { return label_; }

 private:
  static Request* requestOf(nghttp2_session* session, int32_t id) {
    return static_cast<Request*>(nghttp2_session_get_stream_user_data(session, id));
  }

  // Runs for one header field at a time. The block is judged as a whole when onFrame() gets the
  // finished HEADERS frame.
  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t nameLength, const uint8_t* value, size_t valueLength, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Request* request = requestOf(session, frame->hd.stream_id);
    if (!request) return 0;
    if (!request->addHeader(std::string(reinterpret_cast<const char*>(name), nameLength),
                            std::string(reinterpret_cast<const char*>(value), valueLength))) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this request only
    }
    return 0;
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) self->pingSentAt_.reset();
        break;
      case NGHTTP2_GOAWAY:
        // Makes usable() refuse new requests, while the open ones go on.
        self->goaway_ = true;
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        Request* request = requestOf(session, frame->hd.stream_id);
        if (!request) break;
        if (frame->hd.type == NGHTTP2_HEADERS) {
          request->headersDone(frame->headers.cat == NGHTTP2_HCAT_HEADERS);
        }
        // Comes after headersDone(), so that a HEADERS frame that also ends the stream has its
        // checks run before a read can get eof.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) request->remoteEnded();
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t size,
                    void*) {
    Request* request = requestOf(session, id);
    if (!request) {
      // Data for a request its caller gave up: acknowledge it so the connection keeps flowing.
      nghttp2_session_consume(session, id, size);
      return 0;
    }
    request->dataReceived(data, size);
    return 0;
  }

  static int onClose(nghttp2_session* session, int32_t id, uint32_t errorCode, void* user) {
    auto* self = static_cast<Connection*>(user);
    // Told before the erase below, which drops the map's reference to the request.
    if (Request* request = requestOf(session, id)) request->streamClosed(errorCode);
    auto found = self->requests_.find(id);
    if (found != self->requests_.end()) {
      // The caller still holds the request and reads what is buffered; the map lets go.
      self->requests_.erase(found);
      if (self->requests_.empty()) self->armIdle();
    }
    return 0;
  }

  static int onError(nghttp2_session*, int, const char* message, size_t length, void* user) {
    auto* self = static_cast<Connection*>(user);
    // Kept for pumpWrite(), which adds it to the reason when the session ends.
    self->lastError_.assign(message, std::min<size_t>(length, 200));
    return 0;
  }

  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
    auto* self = static_cast<Connection*>(user);
    // Does not replace a text that is already there, such as one from onError().
    if (self->lastError_.empty()) {
      self->lastError_ = "invalid frame of type " + std::to_string(frame->hd.type) + " on stream " +
                         std::to_string(frame->hd.stream_id) + ": " + nghttp2_strerror(error);
    }
    return 0;
  }

  // A GOAWAY we send for the server's fault says what the fault was.
  static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
    const std::string detail(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                             std::min<size_t>(frame->goaway.opaque_data_len, 200));
    // Replaces any earlier text, as this is the fault that ends the session. The result reads like
    // PROTOCOL_ERROR (detail), with the detail cut to 200 bytes.
    self->lastError_ = std::string(nghttp2_http2_strerror(frame->goaway.error_code)) +
                       (detail.empty() ? "" : " (" + detail + ")");
    return 0;
  }

  static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* out, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void*) {
    Request* request = requestOf(session, id);
    // The caller has released the request and its memory may be gone, so the body is ended without
    // touching it.
    if (!request) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return request->readBody(out, length, flags);
  }

  // Starts the next read after the last one is processed, so input_ can be reused. nghttp2 takes
  // all the bytes it is given, because no callback here pauses it; that is why a non-negative
  // result needs no further check.
  void readLoop() {
    lower_->asyncReadSome(asio::buffer(input_), [self = shared_from_this()](
                                                    const std::error_code& error, size_t bytes) {
      if (self->closed_ || self->failure_) return;
      if (error) {
        // A server that closes a connection without open requests gives no log line. Otherwise eof
        // is turned into http2Protocol, because a request passing on plain eof would make a cut
        // response look complete.
        const bool quiet = error == asio::error::eof && self->requests_.empty();
        return self->fail(
            error == asio::error::eof ? std::error_code(TransportError::http2Protocol) : error,
            quiet ? "" : "the server closed the HTTP/2 connection");
      }
      self->lastInput_ = Clock::now();
      const ssize_t used = nghttp2_session_mem_recv(self->session_, self->input_.data(), bytes);
      if (used < 0) {
        return self->fail(
            TransportError::http2Protocol,
            std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(used)));
      }
      // Sends what receiving has queued, such as the acknowledgements of SETTINGS and PING.
      self->pumpWrite();
      // pumpWrite() can itself fail the connection, and reading must not go on after that.
      if (self->failure_ || self->closed_) return;
      self->readLoop();
    });
  }

  void pumpWrite() {
    // output_ belongs to the write in progress. Its completion calls pumpWrite() again, so frames
    // queued in the meantime go out then.
    if (writing_ || closed_ || failure_ || !session_) return;
    output_.clear();
    // The bytes from nghttp2_session_mem_send() are valid until the next call, hence the copy. The
    // size is checked before a piece is taken, so output_ can pass 64 KiB by one piece.
    while (output_.size() < kOutputBytes) {
      const uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(session_, &data);
      if (size < 0) {
        return fail(TransportError::http2Protocol,
                    std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(size)));
      }
      if (size == 0) break;
      output_.insert(output_.end(), data, data + size);
    }
    if (output_.empty()) {
      // With nothing to send and neither direction wanted, the session is over, for instance after
      // it sent a GOAWAY for a protocol error; lastError_ then tells the cause.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        fail(TransportError::http2Protocol, lastError_.empty()
                                                ? std::string("the HTTP/2 connection ended")
                                                : "HTTP/2 connection ended: " + lastError_);
      }
      return;
    }
    writing_ = true;
    lower_->asyncWrite(asio::buffer(output_),
                       [self = shared_from_this()](const std::error_code& error, size_t) {
                         self->writing_ = false;
                         if (self->closed_ || self->failure_) return;
                         if (error) {
                           return self->fail(error, "writing to the server: " + error.message());
                         }
                         self->pumpWrite();
                       });
  }

  // With requests open, pingIdle 30 s, pingTimeout 10 s and the last input at 5 s, the tick at 30
  // s sees 25 s of silence and waits on. The one at 60 s sends a PING, and without an ACK the one
  // at 70 s fails the connection. Other input does not count as an answer.
  void armPing() {
    if (options_.pingIdle.count() <= 0) return;
    auto wait = options_.pingIdle;
    if (pingSentAt_) wait = options_.pingTimeout;
    pingTimer_.expires_after(wait);
    pingTimer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      auto self = weak.lock();
      if (error || !self || self->closed_ || self->failure_) return;
      self->pingTick();
    });
  }

  void pingTick() {
    const auto now = Clock::now();
    if (pingSentAt_) {
      if (now - *pingSentAt_ >= options_.pingTimeout) {
        return fail(TransportError::http2Protocol,
                    "the server did not answer a keep-alive PING within " +
                        std::to_string(options_.pingTimeout.count()) + " s");
      }
    } else if (now - lastInput_ >= options_.pingIdle &&
               (!requests_.empty() || options_.pingWithoutRequests)) {
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      pingSentAt_ = now;
      pumpWrite();
    }
    armPing();
  }

  // Setting a new expiry cancels the earlier wait, so arming again restarts the countdown.
  void armIdle() {
    if (options_.idleClose.count() <= 0 || closed_ || failure_) return;
    idleTimer_.expires_after(options_.idleClose);
    idleTimer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      auto self = weak.lock();
      // open() cannot cancel a wait that has already expired and is queued to run, so the handler
      // looks at requests_ itself.
      if (error || !self || !self->requests_.empty()) return;
      self->close();
    });
  }

  // Takes the entries out first, so that nothing called from the loop can change the container it
  // walks. Dropping these references also breaks the ownership cycle between requests and
  // connection.
  void failRequests(std::error_code error, const std::string& reason) {
    auto requests = std::move(requests_);
    requests_.clear();
    for (auto& [id, request] : requests) request->fail(error, reason);
  }

  // The first failure stays. An empty reason stands for a quiet end: it is not logged, and the
  // requests get a general text instead.
  void fail(std::error_code error, const std::string& reason) {
    if (failure_ || closed_) return;
    failure_ = error;
    failureReason_ = reason;
    if (!reason.empty()) log_.warning(label_ + ": " + reason);
    pingTimer_.cancel();
    idleTimer_.cancel();
    lower_->close();
    failRequests(error, reason.empty() ? "the HTTP/2 connection closed" : reason);
  }

  asio::io_context& io_;
  StreamPtr lower_;
  Http2Options options_;
  Log& log_;
  std::string label_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Request>> requests_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  bool writing_ = false;
  bool goaway_ = false;
  bool closed_ = false;
  std::error_code failure_;
  std::string failureReason_;
  std::string lastError_;
  Clock::time_point lastInput_;
  // Set while a PING is unanswered.
  std::optional<Clock::time_point> pingSentAt_;
  asio::steady_timer pingTimer_;
  asio::steady_timer idleTimer_;
};

// --- Request ---

void Request::post(IoHandler handler, std::error_code error, size_t bytes) {
  postCompletion(connection_->io(), std::move(handler), error, bytes);
}

void Request::asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (readHandler_) return post(std::move(handler), asio::error::in_progress, 0);
  readBuffer_ = buffer;
  readHandler_ = std::move(handler);
  deliver();
}

// Tries to answer the parked read. The order of the cases matters: buffered bytes go out before a
// failure or eof is reported, so data that arrived ahead of an error is not lost. If no case
// applies, the read stays parked until the next event.
void Request::deliver() {
  if (!readHandler_) return;
  const size_t buffered = input_.size() - inputBegin_;
  if (buffered > 0 && !closed_) {
    const size_t bytes = std::min(buffered, readBuffer_.size());
    std::memcpy(readBuffer_.data(), input_.data() + inputBegin_, bytes);
    inputBegin_ += bytes;
    // A partial read just advances inputBegin_; the vector is emptied when everything is read,
    // which avoids shifting bytes on each read.
    if (inputBegin_ == input_.size()) {
      input_.clear();
      inputBegin_ = 0;
    }
    if (!failure_) connection_->consume(id_, bytes);
    return post(std::exchange(readHandler_, nullptr), {}, bytes);
  }
  if (closed_) return post(std::exchange(readHandler_, nullptr), asio::error::operation_aborted, 0);
  if (failure_) return post(std::exchange(readHandler_, nullptr), failure_, 0);
  if (remoteEnded_ && headersSeen_) {
    return post(std::exchange(readHandler_, nullptr), asio::error::eof, 0);
  }
}

void Request::asyncWrite(asio::const_buffer buffer, IoHandler handler) {
  if (closed_ || failure_) {
    return post(std::move(handler), failure_ ? failure_ : asio::error::operation_aborted, 0);
  }
  if (sendEnded_ || writeHandler_) return post(std::move(handler), asio::error::shut_down, 0);
  if (buffer.size() == 0) return post(std::move(handler), {}, 0);
  writeBuffer_ = buffer;
  writeOffset_ = 0;
  writeHandler_ = std::move(handler);
  // Leads through pumpWrite() to readBody(), which copies out of writeBuffer_, so the caller's
  // memory has to last until the handler is called.
  connection_->resume(id_);
}

ssize_t Request::readBody(uint8_t* out, size_t length, uint32_t* flags) {
  // If nghttp2 asks for up to 16384 bytes at a time, a 40000-byte write leaves in pieces of 16384,
  // 16384 and 7232, and the third completes it. Completion means nghttp2 has copied the bytes, not
  // that they were sent.
  if (writeHandler_) {
    const size_t bytes = std::min(length, writeBuffer_.size() - writeOffset_);
    std::memcpy(out, static_cast<const uint8_t*>(writeBuffer_.data()) + writeOffset_, bytes);
    writeOffset_ += bytes;
    if (writeOffset_ == writeBuffer_.size()) {
      post(std::exchange(writeHandler_, nullptr), {}, writeBuffer_.size());
    }
    return static_cast<ssize_t>(bytes);
  }
  if (sendEnded_) {
    eofSent_ = true;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // Nothing to send yet: nghttp2 leaves this stream's body alone until resume() is called.
  return NGHTTP2_ERR_DEFERRED;
}

void Request::shutdownSend() {
  if (sendEnded_ || closed_ || failure_) return;
  sendEnded_ = true;
  // With a write still parked, nghttp2 goes on pulling and meets sendEnded_ once that buffer is
  // empty. Without one the body is deferred and has to be woken to send its end.
  if (!writeHandler_) connection_->resume(id_);
}

void Request::headersDone(bool trailers) {
  // Taking the list and zeroing the count gives the next block, such as trailers, its own 64 KiB
  // budget.
  HeaderList headers = std::move(pendingHeaders_);
  pendingHeaders_.clear();
  headerBytes_ = 0;
  std::optional<std::string> refusal;
  if (!trailers) {
    std::string status;
    for (const auto& [name, value] : headers) {
      if (name == ":status") status = value;
    }
    if (status.size() == 3 && status[0] == '1') return;  // informational: the real head follows
    headersSeen_ = true;
    if (checks_.onHeaders) refusal = checks_.onHeaders(headers);
  } else if (checks_.onTrailers) {
    refusal = checks_.onTrailers(headers);
  }
  if (refusal) {
    connection_->logRequestFailure(*refusal);
    // Fails before the reset, so that streamClosed(), called when the reset closes the stream,
    // finds failure_ set and does not replace the reason.
    fail(TransportError::httpResponse, *refusal);
    connection_->resetRequest(id_, NGHTTP2_CANCEL);
    return;
  }
  deliver();
}

void Request::streamClosed(uint32_t errorCode) {
  if (failure_ || closed_) return;
  // NO_ERROR alone is not enough: if the server had not ended its side, the response is incomplete
  // and reads must not end with eof.
  if (errorCode != NGHTTP2_NO_ERROR || !remoteEnded_) {
    const std::string reason =
        std::string("the server reset the request (") + nghttp2_http2_strerror(errorCode) + ")";
    connection_->logRequestFailure(reason);
    fail(TransportError::http2Protocol, reason);
    return;
  }
  // The response is complete but the stream is gone, so the rest of a parked write can no longer
  // be sent.
  if (writeHandler_) post(std::exchange(writeHandler_, nullptr), asio::error::broken_pipe, 0);
  deliver();
}

// A parked write gets the error at once, while a reader first gets the bytes already buffered.
void Request::fail(std::error_code error, const std::string& reason) {
  if (failure_ || closed_) return;
  failure_ = error;
  failureReason_ = reason;
  if (writeHandler_) post(std::exchange(writeHandler_, nullptr), error, 0);
  deliver();
}

void Request::close() {
  if (closed_) return;
  // Worked out before closed_ changes the state. If both sides have ended there is nothing to
  // cancel, and after a failure no second reset is wanted.
  const bool reset = !(remoteEnded_ && sendEnded_ && eofSent_) && !failure_;
  closed_ = true;
  input_.clear();
  inputBegin_ = 0;
  if (writeHandler_) post(std::exchange(writeHandler_, nullptr), asio::error::operation_aborted, 0);
  if (readHandler_) post(std::exchange(readHandler_, nullptr), asio::error::operation_aborted, 0);
  connection_->release(*this, reset);
}

}  // namespace

std::shared_ptr<Http2Connection> Http2Connection::start(asio::io_context& io, StreamPtr lower,
                                                        const Http2Options& options, Log& log,
                                                        std::string label) {
  auto connection =
      std::make_shared<Connection>(io, std::move(lower), options, log, std::move(label));
  // begin() comes after make_shared because its read loop and timers need shared_from_this() and
  // weak_from_this(). On failure the connection is dropped, and the lower stream with it.
  if (!connection->begin()) return nullptr;
  return connection;
}

}  // namespace engine
