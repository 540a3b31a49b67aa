// Driving an engine event loop from a test: run it until a condition holds, drain it after a
// close, and a client TcpStream connected to a server socket the test drives directly. For the
// engine's own tests only (it includes the engine's internal headers).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/tcp.h"
#include "test_support.h"

namespace engine::testing {

// Runs the loop until `done` holds or `limit` passes; tells whether it held.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the loop until it has no work left, so that the handlers of aborted operations run while
// everything they use still exists; bounded by `limit`. Tells whether the loop ran out of work.
inline bool drain(asio::io_context& io, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  io.restart();
  io.run_for(limit);
  return io.stopped();
}

// Whether bytes (or the end of the stream) wait to be read on `fd`, without waiting.
inline bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

struct LoopbackPair {
  std::unique_ptr<TcpStream> client;
  LoopbackSocket server;
};

inline LoopbackPair connectTcpStream(asio::io_context& io) {
  const int listener = listenLoopback(0);
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), localPort(listener)});
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ::close(listener);
  return {std::make_unique<TcpStream>(std::move(socket)), LoopbackSocket(fd)};
}

}  // namespace engine::testing
