#include "transport/vless.h"

#include <cstring>

#include "transport/layered_stream.h"
#include "transport/transport_error.h"

namespace engine {
namespace {

constexpr uint8_t kVersion = 0;
constexpr uint8_t kCommandTcp = 1;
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

}  // namespace

std::optional<std::vector<uint8_t>> encodeVlessRequest(const std::array<uint8_t, 16>& userId,
                                                       const Destination& destination) {
  std::vector<uint8_t> out;
  out.reserve(kMaxVlessRequestHeader);
  out.push_back(kVersion);
  out.insert(out.end(), userId.begin(), userId.end());
  out.push_back(0);  // no addons
  out.push_back(kCommandTcp);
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
