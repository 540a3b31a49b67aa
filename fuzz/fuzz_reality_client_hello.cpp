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

#include "scripted_server.h"
#include "transport/layered_stream.h"
#include "transport/reality.h"

using fuzzing::ScriptedServer;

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
