// A client TcpStream on an io_context connected to a server socket the test drives directly.
#pragma once

#include <sys/socket.h>

#include <memory>

#include "base/tcp.h"
#include "test_support.h"

namespace engine::testing {

struct LoopbackPair {
  std::unique_ptr<TcpStream> client;
  LoopbackSocket server;
};

inline LoopbackPair connectLoopback(asio::io_context& io) {
  const int listener = listenLoopback(0);
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), localPort(listener)});
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(listener);
  return {std::make_unique<TcpStream>(std::move(socket)), LoopbackSocket(fd)};
}

}  // namespace engine::testing
