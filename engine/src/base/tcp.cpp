#include "base/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace engine {

void TcpStream::asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) {
  socket_.async_read_some(buffer, std::move(handler));
}

void TcpStream::asyncWaitReadable(std::function<void(const std::error_code&)> handler) {
  socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
}

void TcpStream::asyncWrite(asio::const_buffer buffer, IoHandler handler) {
  asio::async_write(socket_, buffer, std::move(handler));
}

void TcpStream::shutdownSend() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

void applyKeepAlive(asio::ip::tcp::socket& socket, const KeepAlive& keepAlive) {
  if (!keepAlive.idleSeconds && !keepAlive.intervalSeconds) return;
  std::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  if (keepAlive.idleSeconds && *keepAlive.idleSeconds > 0) {
    const int idle = *keepAlive.idleSeconds;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  }
  if (keepAlive.intervalSeconds && *keepAlive.intervalSeconds > 0) {
    const int interval = *keepAlive.intervalSeconds;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  }
}

namespace {

struct DialAttempt : std::enable_shared_from_this<DialAttempt> {
  DialAttempt(asio::io_context& io, std::vector<asio::ip::address> candidates, uint16_t targetPort,
              KeepAlive options, DialHandler done)
      : socket(io),
        addresses(std::move(candidates)),
        port(targetPort),
        keepAlive(options),
        handler(std::move(done)) {}

  void next(std::error_code lastError) {
    if (index >= addresses.size()) {
      handler(lastError ? lastError : asio::error::host_not_found, nullptr);
      return;
    }
    std::error_code ignored;
    socket.close(ignored);
    const asio::ip::tcp::endpoint endpoint(addresses[index++], port);
    socket.async_connect(endpoint, [self = shared_from_this()](const std::error_code& error) {
      if (self->cancelled) return self->handler(asio::error::operation_aborted, nullptr);
      if (error) return self->next(error);
      std::error_code ignoredOption;
      self->socket.set_option(asio::ip::tcp::no_delay(true), ignoredOption);
      applyKeepAlive(self->socket, self->keepAlive);
      self->handler({}, std::make_unique<TcpStream>(std::move(self->socket)));
    });
  }

  asio::ip::tcp::socket socket;
  std::vector<asio::ip::address> addresses;
  uint16_t port;
  KeepAlive keepAlive;
  DialHandler handler;
  size_t index = 0;
  bool cancelled = false;
};

}  // namespace

CancelDial dialTcp(asio::io_context& io, std::vector<asio::ip::address> addresses, uint16_t port,
                   KeepAlive keepAlive, DialHandler handler) {
  auto attempt =
      std::make_shared<DialAttempt>(io, std::move(addresses), port, keepAlive, std::move(handler));
  attempt->next({});
  return [weak = std::weak_ptr<DialAttempt>(attempt)] {
    if (auto live = weak.lock()) {
      live->cancelled = true;
      std::error_code ignored;
      live->socket.close(ignored);
    }
  };
}

}  // namespace engine
