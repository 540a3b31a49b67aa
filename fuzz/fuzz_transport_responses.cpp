// Whatever a server answers, the transports' readers end with data, the end of the stream or an
// error, and never crash or loop: the first byte picks the reader (a gRPC body, an HTTP/1.1
// response, an HTTP/2 connection carrying a gRPC call), the rest is the server's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scripted_server.h"
#include "transport/grpc.h"
#include "transport/http1.h"
#include "transport/http2.h"
#include "transport/layered_stream.h"

namespace {

using fuzzing::ScriptedServer;

// Writes a little, then reads until the end or an error, with a bound on the rounds.
void drive(asio::io_context& io, engine::StreamPtr stream) {
  static const char kRequest[] = "hello";
  std::vector<char> buffer(4096);
  int rounds = 0;
  std::function<void()> readMore = [&] {
    stream->asyncReadSome(asio::buffer(buffer), [&](const std::error_code& error, size_t) {
      if (error || ++rounds > 100000) return;
      readMore();
    });
  };
  stream->asyncWrite(asio::buffer(kRequest, 5),
                     [&](const std::error_code&, size_t) { readMore(); });
  io.run();
  stream->close();
  io.restart();
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  engine::Log log(engine::LogLevel::none, "");
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto server = std::make_unique<ScriptedServer>(io, std::move(input));
  switch (data[0] % 3) {
    case 0:
      drive(io, engine::makeGrpcStream(io, std::move(server), log, "fuzz"));
      break;
    case 1: {
      engine::Http1Request request;
      request.method = "POST";
      request.host = "fuzz.test";
      drive(io, engine::http1Exchange(io, std::move(server), request, {}));
      break;
    }
    default: {
      engine::Http2Options options;
      options.idleClose = std::chrono::seconds(0);
      auto connection = engine::Http2Connection::start(io, std::move(server), options, log, "fuzz");
      if (!connection) return 0;
      std::string reason;
      engine::GrpcTarget target;
      target.authority = "fuzz.test";
      target.serviceName = "s";
      auto call =
          connection->open(engine::grpcRequest(target), engine::grpcResponseChecks(), reason);
      if (call) drive(io, engine::makeGrpcStream(io, std::move(call), log, "fuzz"));
      connection->close();
      io.restart();
      io.run();
      break;
    }
  }
  return 0;
}
