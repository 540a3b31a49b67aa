// REALITY's own reading of a ClientHello record (where its random and session id sit) and the
// token sealed from it never read outside the record; and whatever a server answers a REALITY
// ClientHello with, the attempt ends without a crash, a leak or a tunnel. The first byte picks
// which; the rest is the record or the server's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/layered_stream.h"
#include "transport/reality.h"

namespace {

// The server's side: hands out the input in pieces, then the end of the stream; swallows writes.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const auto layout = engine::reality::locateClientHello(rest);
    if (layout) {
      // Offsets the caller writes through must lie inside the record.
      if (layout->sessionId + 32 > rest.size() || layout->random + 32 > rest.size()) abort();
      const uint8_t secret[32] = {1};
      const uint8_t shortId[8] = {2};
      if (!engine::reality::sealSessionId(rest, secret, shortId, 0)) abort();
    }
    return 0;
  }
  static const auto context = [] {
    engine::RealityOptions options;
    options.serverName = "fuzz.test";
    options.publicKey.fill(9);
    return engine::RealityClientContext::create(options);
  }();
  if (!context) abort();
  asio::io_context io;
  bool done = false;
  engine::realityConnect(
      io,
      std::make_unique<ScriptedServer>(
          io, std::string(reinterpret_cast<const char*>(rest.data()), rest.size())),
      *context, [&](const std::error_code& error, const std::string&, engine::StreamPtr stream) {
        done = true;
        if (!error || stream) abort();  // a server that cannot know the key never gets through
      });
  io.run();
  if (!done) abort();
  return 0;
}
