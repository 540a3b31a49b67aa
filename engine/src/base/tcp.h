// Plain TCP streams and dialling.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/stream.h"

namespace engine {

class TcpStream : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  ~TcpStream() override { close(); }

  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override;
  void asyncWaitReadable(std::function<void(const std::error_code&)> handler) override;
  void asyncWrite(asio::const_buffer buffer, IoHandler handler) override;
  void shutdownSend() override;
  void close() override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// TCP keep-alive as the configuration's "sockopt" gives it (seconds); unset values keep the
// system's defaults.
struct KeepAlive {
  std::optional<int> idleSeconds;
  std::optional<int> intervalSeconds;
};
void applyKeepAlive(asio::ip::tcp::socket& socket, const KeepAlive& keepAlive);

using DialHandler = std::function<void(const std::error_code&, std::unique_ptr<TcpStream>)>;

// Connects to the addresses in order until one accepts; the error of the last attempt otherwise.
// The returned function cancels the dial (the handler then sees operation_aborted); calling it
// after the handler ran does nothing.
using CancelDial = std::function<void()>;
CancelDial dialTcp(asio::io_context& io, std::vector<asio::ip::address> addresses, uint16_t port,
                   KeepAlive keepAlive, DialHandler handler);

}  // namespace engine
