// The gRPC tunnel transport: one bidirectional-streaming call per connection, POST
// /<service>/Tun (or /<service>/TunMulti), whose messages each hold one protobuf message with the
// connection's bytes in field 1 (`bytes`, repeated for TunMulti). Runs on an Http2Connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/stream.h"
#include "transport/http2.h"

namespace engine {

// The largest gRPC message accepted from the server (the usual gRPC receive limit).
inline constexpr uint32_t kMaxGrpcMessage = 4 * 1024 * 1024;

struct GrpcTarget {
  std::string authority;  // :authority
  std::string scheme = "https";
  std::string serviceName;  // without slashes
  bool multi = false;       // TunMulti
  std::string userAgent;    // empty: our own
};

// The request target for the call: "/" + the escaped service name + "/Tun" or "/TunMulti".
std::string grpcPath(const std::string& serviceName, bool multi);

// The call's request head and the checks of its response (HTTP 200, a gRPC content type, and a
// grpc-status of 0 in the trailers; other statuses fail reads with the server's message).
Http2Request grpcRequest(const GrpcTarget& target);
Http2ResponseChecks grpcResponseChecks();

// Wraps the call's body stream: writes become messages, reads return the bytes of the messages'
// data fields. A message over kMaxGrpcMessage, a compressed message or a malformed protobuf
// fails the stream (grpcProtocol).
// Why a stream failed goes to `log`, after `label`.
StreamPtr makeGrpcStream(asio::io_context& io, StreamPtr call, Log& log, std::string label);

}  // namespace engine
