// The server's side of a fuzzed exchange: hands out the input in pieces of varying size, then the
// end of the stream; swallows whatever is written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "transport/layered_stream.h"

namespace fuzzing {

class ScriptedServer : public engine::Stream {
 public:
  ScriptedServer(asio::io_context& io, std::string input) : io_(io), input_(std::move(input)) {}
  void asyncReadSome(asio::mutable_buffer buffer, engine::IoHandler handler) override {
    if (closed_)
      return engine::postCompletion(io_, std::move(handler), asio::error::operation_aborted, 0);
    if (at_ == input_.size())
      return engine::postCompletion(io_, std::move(handler), asio::error::eof, 0);
    const size_t piece = 1 + (at_ * 7919) % 3000;
    const size_t size = std::min({buffer.size(), input_.size() - at_, piece});
    std::memcpy(buffer.data(), input_.data() + at_, size);
    at_ += size;
    engine::postCompletion(io_, std::move(handler), {}, size);
  }
  void asyncWrite(asio::const_buffer buffer, engine::IoHandler handler) override {
    engine::postCompletion(
        io_, std::move(handler),
        closed_ ? std::error_code(asio::error::operation_aborted) : std::error_code(),
        buffer.size());
  }
  void shutdownSend() override {}
  void close() override { closed_ = true; }

 private:
  asio::io_context& io_;
  std::string input_;
  size_t at_ = 0;
  bool closed_ = false;
};

}  // namespace fuzzing
