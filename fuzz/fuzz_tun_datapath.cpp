// Random frames into the TUN datapath: each input is split into datagrams (2-byte length before
// each) written to the engine's end of a socket pair, then the event loop runs until it has
// nothing to do. Everything is routed to blackhole, so no flow leaves the process.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/inbounds.h"
#include "engine_environment.h"

namespace {

struct Datapath {
  Datapath() : engine(io, {}, "block") {
    ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
    engine::core::TunInbound::Settings settings;
    settings.tag = "tun-in";
    settings.mtu = 1420;
    settings.sniffHttp = settings.sniffTls = settings.sniffQuic = true;
    auto opened = engine::core::TunInbound::open(engine.environment, settings, pair[1]);
    if (opened) {
      tun = std::move(*opened);
      tun->startReading();
    }
  }
  asio::io_context io;
  engine::testing::EngineEnvironment engine;
  int pair[2] = {-1, -1};
  std::unique_ptr<engine::core::TunInbound> tun;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Datapath* datapath = new Datapath();  // one stack per process, kept for every input
  if (!datapath->tun) return 0;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = std::min<size_t>(static_cast<size_t>(data[at]) << 8 | data[at + 1], 1600);
    at += 2;
    const size_t take = std::min(length, size - at);
    ::send(datapath->pair[0], data + at, take, MSG_DONTWAIT);
    at += take;
  }
  datapath->io.restart();
  datapath->io.poll();
  uint8_t frame[2048];
  while (::recv(datapath->pair[0], frame, sizeof frame, MSG_DONTWAIT) > 0) {
  }
  return 0;
}
