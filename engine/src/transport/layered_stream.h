// A Stream whose state lives in a shared core. Completions of the layer below hold the core by
// shared pointer, so destroying the Stream (which closes the core) never leaves a handler
// pointing at freed memory; the core goes when its last completion has run.
#pragma once

#include <memory>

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

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace engine
