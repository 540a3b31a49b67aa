// A Stream whose state lives in a shared core. Completions of the layer below hold the core by
// shared pointer, so destroying the Stream (which closes the core) never leaves a handler
// pointing at freed memory; the core goes when its last completion has run.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/stream.h"

namespace engine {

template <class Core>
class LayeredStream final : public Stream {
 public:
  explicit LayeredStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~LayeredStream() override { core_->close(); }
  LayeredStream(const LayeredStream&) = delete;
  LayeredStream& operator=(const LayeredStream&) = delete;

  void asyncReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    core_->asyncReadSome(buffer, std::move(handler));
  }
  void asyncWrite(asio::const_buffer buffer, IoHandler handler) override {
    core_->asyncWrite(buffer, std::move(handler));
  }
  void shutdownSend() override { core_->shutdownSend(); }
  void close() override { core_->close(); }
  // For the layer's own helpers that read its state (the TLS protocol the server chose).
  Core& core() const { return *core_; }

 private:
  std::shared_ptr<Core> core_;
};

// Completes an I/O handler later on the loop, never inside the call that hands it over.
inline void postCompletion(asio::io_context& io, IoHandler handler, std::error_code error,
                           std::size_t bytes) {
  asio::post(io, [handler = std::move(handler), error, bytes] { handler(error, bytes); });
}

// Completes every operation a layer still holds with the error: the handshake (with the reason)
// and the one read and one write in flight. Each handler is taken out, so it runs once.
template <class HandshakeHandler>
void failPendingOperations(asio::io_context& io, HandshakeHandler& handshake, IoHandler& read,
                           IoHandler& write, std::error_code error, const std::string& reason) {
  if (handshake) {
    asio::post(io, [handler = std::exchange(handshake, nullptr), error, reason] {
      handler(error, reason, nullptr);
    });
  }
  if (read) postCompletion(io, std::exchange(read, nullptr), error, 0);
  if (write) postCompletion(io, std::exchange(write, nullptr), error, 0);
}

}  // namespace engine
