// SOCKS5 (RFC 1928) without authentication: CONNECT to IPv4, IPv6 and domain targets.
#include <array>

#include "core/inbounds.h"

namespace engine::core {
namespace {

enum Reply : uint8_t {
  succeeded = 0,
  generalFailure = 1,
  networkUnreachable = 3,
  hostUnreachable = 4,
  connectionRefused = 5,
  commandNotSupported = 7,
  addressTypeNotSupported = 8,
};

Reply replyFor(const std::error_code& error) {
  if (error == asio::error::connection_refused) return connectionRefused;
  if (error == asio::error::network_unreachable) return networkUnreachable;
  if (error == asio::error::host_unreachable || error == asio::error::host_not_found ||
      error == asio::error::host_not_found_try_again || error == asio::error::no_data ||
      error == asio::error::timed_out) {
    return hostUnreachable;
  }
  return generalFailure;
}

class SocksSession : public HandshakeSession {
 public:
  using HandshakeSession::HandshakeSession;

  void start() {
    startTimer();
    read(2, [](SocksSession& s) { s.onGreeting(); });
  }

 private:
  using Step = void (*)(SocksSession&);

  // Reads exactly `size` more bytes after the ones already held.
  void read(size_t size, Step next) {
    if (held_ + size > buffer_.size()) return close();
    asio::async_read(client_->socket(), asio::buffer(buffer_.data() + held_, size),
                     [self = shared(), size, next](const std::error_code& error, size_t) {
                       if (self->closed_) return;
                       if (error) return self->close();  // truncated or reset: nothing to answer
                       self->held_ += size;
                       next(*self);
                     });
  }

  std::shared_ptr<SocksSession> shared() {
    return std::static_pointer_cast<SocksSession>(shared_from_this());
  }

  void onGreeting() {
    if (buffer_[0] != 5) return close();  // not SOCKS5: no reply a client could read
    const size_t methods = buffer_[1];
    if (methods == 0) return replyMethod(0xFF);
    read(methods, [](SocksSession& s) {
      const auto* begin = s.buffer_.data() + 2;
      const bool noAuth = std::find(begin, begin + s.buffer_[1], 0) != begin + s.buffer_[1];
      s.replyMethod(noAuth ? 0x00 : 0xFF);
    });
  }

  void replyMethod(uint8_t method) {
    method_ = {5, method};
    client_->asyncWrite(asio::buffer(method_),
                        [self = shared(), method](const std::error_code& error, size_t) {
                          if (self->closed_) return;
                          if (error) return self->close();
                          if (method == 0xFF) return self->closeAfterAnswer();
                          self->held_ = 0;
                          self->read(4, [](SocksSession& s) { s.onRequestHeader(); });
                        });
  }

  void onRequestHeader() {
    if (buffer_[0] != 5) return close();
    switch (buffer_[3]) {
      case 1:
        return read(4 + 2, [](SocksSession& s) { s.onAddress(); });
      case 4:
        return read(16 + 2, [](SocksSession& s) { s.onAddress(); });
      case 3:
        return read(1, [](SocksSession& s) {
          if (s.buffer_[4] == 0) return s.reply(generalFailure);
          s.read(size_t{s.buffer_[4]} + 2, [](SocksSession& t) { t.onAddress(); });
        });
      default:
        return reply(addressTypeNotSupported);
    }
  }

  void onAddress() {
    Destination destination;
    const uint8_t* address = buffer_.data() + 4;
    size_t length = 0;
    if (buffer_[3] == 1) {
      asio::ip::address_v4::bytes_type bytes;
      std::copy(address, address + 4, bytes.begin());
      destination.address = asio::ip::make_address_v4(bytes).to_string();
      length = 4;
    } else if (buffer_[3] == 4) {
      asio::ip::address_v6::bytes_type bytes;
      std::copy(address, address + 16, bytes.begin());
      destination.address = asio::ip::make_address_v6(bytes).to_string();
      length = 16;
    } else {
      length = size_t{address[0]} + 1;
      destination.address.assign(reinterpret_cast<const char*>(address + 1), address[0]);
    }
    destination.port = static_cast<uint16_t>(address[length] << 8 | address[length + 1]);
    // BIND is never offered; UDP ASSOCIATE waits for UDP relaying, which is not built yet.
    if (buffer_[1] != 1) return reply(commandNotSupported);
    connecting_ = true;
    connectOutbound(destination, [self = shared()](const std::error_code& error,
                                                   const std::string& reason, StreamPtr stream) {
      if (self->closed_ || !self->connecting_) return;  // the handshake time-out answered
      self->connecting_ = false;
      if (isBlocked(error)) return self->close();
      if (error) {
        self->environment_.log.debug("inbound " + self->tag_ + ": " + reason);
        return self->reply(replyFor(error));
      }
      self->server_ = std::move(stream);
      self->reply(succeeded);
    });
  }

  void onHandshakeTimeout() override {
    if (!connecting_) return close();
    abandonConnectAtTimeout();
    connecting_ = false;
    reply(hostUnreachable);
  }

  // Bound address 0.0.0.0:0: the outbound's local address is not the client's business.
  void reply(Reply code) {
    reply_ = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    client_->asyncWrite(asio::buffer(reply_),
                        [self = shared(), code](const std::error_code& error, size_t) {
                          if (self->closed_) return;
                          if (error) return self->close();
                          if (code != succeeded) return self->closeAfterAnswer();
                          self->startRelay(std::move(self->server_), {});
                        });
  }

  std::array<uint8_t, 4 + 1 + 255 + 2> buffer_{};
  size_t held_ = 0;
  std::array<uint8_t, 2> method_{};
  std::array<uint8_t, 10> reply_{};
  StreamPtr server_;
  bool connecting_ = false;
};

}  // namespace

void startSocksSession(InboundEnvironment& environment, asio::ip::tcp::socket socket,
                       const std::string& tag) {
  auto session = std::make_shared<SocksSession>(environment, std::move(socket), tag);
  environment.sessions.add(session);
  session->start();
}

}  // namespace engine::core
