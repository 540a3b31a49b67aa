#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/inbounds.h"
#include "core/json_read.h"

namespace engine::core {

// --- shared handshake part ----------------------------------------------------------------------

HandshakeSession::HandshakeSession(InboundEnvironment& environment, asio::ip::tcp::socket socket,
                                   std::string tag)
    : environment_(environment), tag_(std::move(tag)), timer_(environment.io) {
  std::error_code ignored;
  peer_ = socket.remote_endpoint(ignored);
  client_ = std::make_unique<TcpStream>(std::move(socket));
}

void HandshakeSession::startTimer() {
  if (environment_.policy.handshake == std::chrono::seconds::zero()) return;  // no time-out
  timer_.expires_after(environment_.policy.handshake);
  timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error || self->closed_) return;
    self->onHandshakeTimeout();
  });
}

void HandshakeSession::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  if (cancelConnect_) {
    auto cancel = std::move(cancelConnect_);
    cancel();
  }
  if (client_) client_->close();
  environment_.sessions.remove(this);
}

void HandshakeSession::connectOutbound(const Destination& destination,
                                       Outbound::ConnectHandler handler) {
  connectingTo_ = destination;
  routedTo_ = std::make_shared<std::string>();
  cancelConnect_ =
      environment_.dispatcher.connect({tag_, destination, peer_, routedTo_}, std::move(handler));
}

void HandshakeSession::abandonConnectAtTimeout() {
  const std::string outbound = routedTo_ && !routedTo_->empty() ? *routedTo_ : "(not yet routed)";
  environment_.log.warning("outbound " + outbound + ": " + destinationText(connectingTo_) +
                           ": no connection within the handshake time-out of " +
                           std::to_string(environment_.policy.handshake.count()) + " s");
  if (cancelConnect_) std::exchange(cancelConnect_, nullptr)();
}

void HandshakeSession::closeAfterAnswer() {
  if (closed_) return;
  client_->shutdownSend();
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error) self->close();
  });
  discard();
}

void HandshakeSession::discard() {
  client_->asyncReadSome(asio::buffer(discardBuffer_),
                         [self = shared_from_this()](const std::error_code& error, size_t size) {
                           if (self->closed_) return;
                           self->discarded_ += size;
                           if (error || self->discarded_ > 1024 * 1024) return self->close();
                           self->discard();
                         });
}

void HandshakeSession::startRelay(StreamPtr server, std::string firstUplink,
                                  std::optional<uint64_t> uplinkLimit) {
  timer_.cancel();
  cancelConnect_ = nullptr;
  auto relay = std::make_shared<Relay>(environment_.io, std::move(client_), std::move(server),
                                       environment_.policy, environment_.sessions);
  environment_.sessions.add(relay);
  relay->start(std::move(firstUplink), uplinkLimit);
  close();
}

// --- listener -----------------------------------------------------------------------------------

Listener::Listener(InboundEnvironment& environment, std::string tag, Start start)
    : environment_(environment),
      tag_(std::move(tag)),
      start_(start),
      acceptor_(environment.io),
      retryTimer_(environment.io) {}

Result<std::unique_ptr<Listener>> Listener::open(InboundEnvironment& environment, std::string tag,
                                                 const asio::ip::tcp::endpoint& endpoint,
                                                 Start start) {
  std::unique_ptr<Listener> listener(new Listener(environment, tag, start));
  std::error_code code;
  auto& acceptor = listener->acceptor_;
  acceptor.open(endpoint.protocol(), code);
  // Lets a restarted instance bind while old connections linger in TIME_WAIT; a live listener on
  // the same address still makes bind fail.
  if (!code) acceptor.set_option(asio::socket_base::reuse_address(true), code);
  if (!code && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), code);
  if (!code) acceptor.bind(endpoint, code);
  if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
  if (code) {
    return fail("inbound " + inQuotes(tag) + ": cannot listen on " + endpointText(endpoint) + ": " +
                code.message());
  }
  listener->endpoint_ = acceptor.local_endpoint(code);
  if (code) listener->endpoint_ = endpoint;
  return listener;
}

void Listener::startAccepting() {
  acceptNext();
}

void Listener::acceptNext() {
  acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (error) {
      // Out of descriptors and the like: wait a little instead of spinning.
      environment_.log.warning("inbound " + tag_ + ": accept failed: " + error.message());
      retryTimer_.expires_after(std::chrono::milliseconds(100));
      retryTimer_.async_wait([this](const std::error_code& timerError) {
        if (!timerError && acceptor_.is_open()) acceptNext();
      });
      return;
    }
    // Bytes are relayed as they arrive, already timed by the client's sender: holding a small
    // write back for the client's (delayed) ACK only adds latency to every answer.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    start_(environment_, std::move(socket), tag_);
    acceptNext();
  });
}

void Listener::close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  retryTimer_.cancel();
}

// --- TUN ----------------------------------------------------------------------------------------

Result<int> tunDescriptorFromEnvironment() {
  const char* text = std::getenv("xray.tun.fd");
  if (text == nullptr || *text == '\0') return fail("environment variable xray.tun.fd is not set");
  const std::string_view view(text);
  int fd = -1;
  const auto [end, parseError] = std::from_chars(view.data(), view.data() + view.size(), fd);
  if (parseError != std::errc() || end != view.data() + view.size() || fd < 0) {
    return fail("environment variable xray.tun.fd is not a descriptor number: " + inQuotes(text));
  }
  return fd;
}

}  // namespace engine::core
