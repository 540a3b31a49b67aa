// A connected byte stream inside an instance: plain TCP, or a layer (TLS, WebSocket, VLESS) over
// another stream. Every call is made on the instance's event-loop thread; at most one read and
// one write are outstanding at a time; handlers run on that thread. Destroying a stream closes it.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <system_error>

namespace engine {

using IoHandler = std::function<void(const std::error_code&, std::size_t)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; asio::error::eof at the end of the stream.
  virtual void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Completes when a read would find data, the end of the stream or an error, so that a caller
  // needs no buffer while nothing arrives. A layer that may hold data of its own completes at once.
  virtual void asyncWaitReadable(std::function<void(const std::error_code&)> handler) {
    handler({});
  }
  // Writes the whole buffer (the caller keeps it alive until the handler runs).
  virtual void asyncWrite(asio::const_buffer buffer, IoHandler handler) = 0;
  // Ends the sending direction where the layer can (TCP FIN, a close frame); reading goes on.
  virtual void shutdownSend() = 0;
  // Cancels outstanding operations (their handlers see an error) and releases the connection.
  virtual void close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

}  // namespace engine
