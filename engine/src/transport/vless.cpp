#include "transport/vless.h"

#include <cstring>

#include "transport/layered_stream.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

constexpr uint8_t kVersion = 0;
constexpr uint8_t kAddressIpv4 = 1;
constexpr uint8_t kAddressDomain = 2;
constexpr uint8_t kAddressIpv6 = 3;
// How long a read-first caller may stay silent before the header is sent without payload.
constexpr auto kLoneHeaderDelay = std::chrono::milliseconds(100);

class VlessCore : public std::enable_shared_from_this<VlessCore> {
 public:
  VlessCore(asio::io_context& io, StreamPtr lower, std::vector<uint8_t> header,
            VlessFailureReport reportFailure)
      : io_(io),
        lower_(std::move(lower)),
        header_(std::move(header)),
        timer_(io),
        reportFailure_(std::move(reportFailure)) {}

  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (closed_) return post(std::move(handler), asio::error::operation_aborted);
    if (responseRead_) return lower_->asyncReadSome(buffer, std::move(handler));
    if (!headerSent_ && !writing_ && !timerArmed_) {
      timerArmed_ = true;
      timer_.expires_after(kLoneHeaderDelay);
      timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (error || self->closed_ || self->headerSent_ || self->writing_) return;
        self->headerSent_ = true;
        self->lower_->asyncWrite(asio::buffer(self->header_),
                                 [self](const std::error_code&, size_t) {
                                   // A failure shows up on the next read or write.
                                   self->loneHeaderInFlight_ = false;
                                   if (self->pendingWriteHandler_) self->startPendingWrite();
                                 });
        self->loneHeaderInFlight_ = true;
      });
    }
    readResponse(buffer, std::move(handler));
  }

  void asyncWrite(asio::const_buffer buffer, IoHandler handler) {
    if (closed_) return post(std::move(handler), asio::error::operation_aborted);
    if (headerSent_ && !loneHeaderInFlight_) return lower_->asyncWrite(buffer, std::move(handler));
    if (loneHeaderInFlight_) {
      // The lower stream allows one write at a time: follow the lone header.
      pendingWrite_ = buffer;
      pendingWriteHandler_ = std::move(handler);
      return;
    }
    headerSent_ = true;
    writing_ = true;
    timer_.cancel();
    // The header and the first payload in one write, as one segment where possible.
    const size_t headerSize = header_.size();
    header_.resize(headerSize + buffer.size());
    std::memcpy(header_.data() + headerSize, buffer.data(), buffer.size());
    const size_t payloadSize = buffer.size();
    lower_->asyncWrite(asio::buffer(header_),
                       [self = shared_from_this(), payloadSize, handler = std::move(handler)](
                           const std::error_code& error, size_t) {
                         self->header_ = {};  // not needed any more
                         handler(error, error ? 0 : payloadSize);
                       });
  }

  void shutdownSend() {
    if (closed_) return;
    if (!headerSent_) {
      // The server must learn the destination even when the client sends nothing at all.
      headerSent_ = true;
      timer_.cancel();
      lower_->asyncWrite(asio::buffer(header_),
                         [self = shared_from_this()](const std::error_code& error, size_t) {
                           if (!error && !self->closed_) self->lower_->shutdownSend();
                         });
      return;
    }
    if (loneHeaderInFlight_ || pendingWriteHandler_) {
      shutdownAfterWrite_ = true;
      return;
    }
    lower_->shutdownSend();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    lower_->close();
    if (pendingWriteHandler_) {
      post(std::exchange(pendingWriteHandler_, nullptr), asio::error::operation_aborted);
    }
  }

 private:
  void post(IoHandler handler, std::error_code error) {
    asio::post(io_, [handler = std::move(handler), error] { handler(error, 0); });
  }

  void startPendingWrite() {
    auto handler = std::exchange(pendingWriteHandler_, nullptr);
    lower_->asyncWrite(pendingWrite_, [self = shared_from_this(), handler = std::move(handler)](
                                          const std::error_code& error, size_t bytes) {
      if (self->shutdownAfterWrite_ && !error && !self->closed_) self->lower_->shutdownSend();
      handler(error, bytes);
    });
  }

  // The response header arrives in front of the first bytes; read into the caller's buffer and
  // move the payload that follows it to the front.
  void readResponse(asio::mutable_buffer buffer, IoHandler handler) {
    lower_->asyncReadSome(buffer, [self = shared_from_this(), buffer, handler = std::move(handler)](
                                      const std::error_code& error, size_t bytes) mutable {
      if (error) {
        if (!self->closed_ && self->headerSent_ && !self->parser_.started() &&
            (error == asio::error::eof || error == asio::error::connection_reset)) {
          self->report(kVlessClosedAfterRequest);
        }
        return handler(error, 0);
      }
      auto* data = static_cast<uint8_t*>(buffer.data());
      size_t consumed = 0;
      switch (self->parser_.feed({data, bytes}, consumed)) {
        case VlessResponseParser::State::badVersion:
          self->report(kVlessNotAResponse);
          self->lower_->close();
          return handler(TransportError::vlessBadVersion, 0);
        case VlessResponseParser::State::needMore:
          return self->readResponse(buffer, std::move(handler));
        case VlessResponseParser::State::done:
          self->responseRead_ = true;
          if (consumed == bytes) return self->lower_->asyncReadSome(buffer, std::move(handler));
          std::memmove(data, data + consumed, bytes - consumed);
          return handler({}, bytes - consumed);
      }
    });
  }

  void report(const char* reason) {
    if (auto report = std::exchange(reportFailure_, nullptr)) report(reason);
  }

  asio::io_context& io_;
  StreamPtr lower_;
  std::vector<uint8_t> header_;  // the request header, then header + first payload
  asio::steady_timer timer_;
  VlessFailureReport reportFailure_;
  VlessResponseParser parser_;
  bool headerSent_ = false;
  bool writing_ = false;
  bool timerArmed_ = false;
  bool loneHeaderInFlight_ = false;
  bool responseRead_ = false;
  bool shutdownAfterWrite_ = false;
  bool closed_ = false;
  asio::const_buffer pendingWrite_;
  IoHandler pendingWriteHandler_;
};

// The client side of the UDP command's framing.
class VlessPacketChannel final : public PacketChannel,
                                 public std::enable_shared_from_this<VlessPacketChannel> {
 public:
  // Queued datagrams wait at most this many bytes while a write is in flight.
  static constexpr size_t kQueueLimit = 256 * 1024;

  explicit VlessPacketChannel(StreamPtr stream) : stream_(std::move(stream)) {}

  void send(std::span<const uint8_t> datagram) override {
    if (closed_ || datagram.size() > kMaxVlessDatagram) return;
    if (queued_.size() + datagram.size() + 2 > kQueueLimit) return;  // congested: dropped
    queued_.push_back(static_cast<uint8_t>(datagram.size() >> 8));
    queued_.push_back(static_cast<uint8_t>(datagram.size()));
    queued_.insert(queued_.end(), datagram.begin(), datagram.end());
    if (!writing_) flush();
  }

  void start(ReceiveHandler handler) override {
    handler_ = std::move(handler);
    readMore();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    handler_ = nullptr;
    stream_->close();
  }

 private:
  void flush() {
    writing_ = true;
    inFlight_.swap(queued_);
    queued_.clear();
    stream_->asyncWrite(asio::buffer(inFlight_),
                        [self = shared_from_this()](const std::error_code& error, size_t) {
                          self->writing_ = false;
                          self->inFlight_.clear();
                          if (self->closed_) return;
                          if (error) return self->fail(error);
                          if (!self->queued_.empty()) self->flush();
                        });
  }

  void readMore() {
    if (received_.size() < filled_ + 4096) received_.resize(filled_ + 4096);
    stream_->asyncReadSome(
        asio::buffer(received_.data() + filled_, received_.size() - filled_),
        [self = shared_from_this()](const std::error_code& error, size_t size) {
          if (self->closed_) return;
          if (error) return self->fail(error);
          self->filled_ += size;
          size_t at = 0;
          while (self->filled_ - at >= 2) {
            const size_t length =
                static_cast<size_t>(self->received_[at]) << 8 | self->received_[at + 1];
            if (self->filled_ - at - 2 < length) break;
            if (self->handler_) self->handler_({}, {self->received_.data() + at + 2, length});
            if (self->closed_) return;
            at += 2 + length;
          }
          std::memmove(self->received_.data(), self->received_.data() + at, self->filled_ - at);
          self->filled_ -= at;
          // Only a partial datagram stays; the buffer shrinks back once it is delivered.
          if (self->filled_ == 0 && self->received_.size() > 4096) self->received_.clear();
          self->readMore();
        });
  }

  void fail(const std::error_code& error) {
    if (auto handler = std::exchange(handler_, nullptr)) handler(error, {});
  }

  StreamPtr stream_;
  ReceiveHandler handler_;
  std::vector<uint8_t> queued_;    // framed datagrams waiting for the write in flight
  std::vector<uint8_t> inFlight_;  // the write in flight
  std::vector<uint8_t> received_;  // bytes read, up to a whole datagram
  size_t filled_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

// The channel's owner handle: closing it closes the shared part, whose completions may still run.
class VlessPacketHandle final : public PacketChannel {
 public:
  explicit VlessPacketHandle(std::shared_ptr<VlessPacketChannel> channel)
      : channel_(std::move(channel)) {}
  ~VlessPacketHandle() override { channel_->close(); }
  void send(std::span<const uint8_t> datagram) override { channel_->send(datagram); }
  void start(ReceiveHandler handler) override { channel_->start(std::move(handler)); }
  void close() override { channel_->close(); }

 private:
  std::shared_ptr<VlessPacketChannel> channel_;
};

}  // namespace

PacketChannelPtr makeVlessPacketChannel(StreamPtr vlessStream) {
  return std::make_unique<VlessPacketHandle>(
      std::make_shared<VlessPacketChannel>(std::move(vlessStream)));
}

std::optional<std::vector<uint8_t>> encodeVlessRequest(const std::array<uint8_t, 16>& userId,
                                                       const Destination& destination,
                                                       VlessCommand command,
                                                       std::string_view flow) {
  if (flow.size() > kMaxVlessFlowName) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(kMaxVlessRequestHeader + 2 + kMaxVlessFlowName);
  out.push_back(kVersion);
  out.insert(out.end(), userId.begin(), userId.end());
  if (flow.empty()) {
    out.push_back(0);  // no addons
  } else {
    // The addons are a protobuf message; the flow is its field 1, a length-delimited string.
    out.push_back(static_cast<uint8_t>(2 + flow.size()));
    out.push_back(0x0a);
    out.push_back(static_cast<uint8_t>(flow.size()));
    out.insert(out.end(), flow.begin(), flow.end());
  }
  out.push_back(static_cast<uint8_t>(command));
  out.push_back(static_cast<uint8_t>(destination.port >> 8));
  out.push_back(static_cast<uint8_t>(destination.port));

  std::string_view address = destination.address;
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  std::error_code notIp;
  const auto ip = asio::ip::make_address(std::string(address), notIp);
  if (!notIp && ip.is_v4()) {
    out.push_back(kAddressIpv4);
    const auto bytes = ip.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (!notIp && ip.is_v6()) {
    out.push_back(kAddressIpv6);
    const auto bytes = ip.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    if (address.empty() || address.size() > 255) return std::nullopt;
    out.push_back(kAddressDomain);
    out.push_back(static_cast<uint8_t>(address.size()));
    out.insert(out.end(), address.begin(), address.end());
  }
  return out;
}

VlessResponseParser::State VlessResponseParser::feed(std::span<const uint8_t> bytes,
                                                     size_t& consumed) {
  consumed = 0;
  while (consumed < bytes.size()) {
    if (seen_ == 0) {
      if (bytes[consumed] != kVersion) return State::badVersion;
      ++seen_;
      ++consumed;
    } else if (seen_ == 1) {
      addonsLeft_ = bytes[consumed];
      ++seen_;
      ++consumed;
    } else {
      const size_t skip = std::min(addonsLeft_, bytes.size() - consumed);
      addonsLeft_ -= skip;
      seen_ += skip;
      consumed += skip;
    }
    if (seen_ >= 2 && addonsLeft_ == 0) return State::done;
  }
  return seen_ >= 2 && addonsLeft_ == 0 ? State::done : State::needMore;
}

StreamPtr makeVlessStream(asio::io_context& io, StreamPtr lower, std::vector<uint8_t> header,
                          VlessFailureReport reportFailure) {
  return std::make_unique<LayeredStream<VlessCore>>(std::make_shared<VlessCore>(
      io, std::move(lower), std::move(header), std::move(reportFailure)));
}

}  // namespace engine
