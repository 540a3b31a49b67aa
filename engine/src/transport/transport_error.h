// Errors of the VLESS, TLS and WebSocket layers, as std::error_code values of one category.
#pragma once

#include <string>
#include <system_error>

namespace engine {

enum class TransportError {
  vlessBadVersion = 1,  // the response header names a version we do not speak
  vlessBadDestination,  // the destination cannot be written in a request header
  tlsHandshake,         // the TLS handshake failed (certificate, protocol, alert)
  tlsProtocol,          // a TLS record could not be read or written after the handshake
  webSocketHandshake,   // the upgrade response is malformed, refused or too large
  webSocketProtocol,    // a frame breaks RFC 6455
  http2Protocol,        // the HTTP/2 connection or request broke down (bad frames, reset, PING)
  httpResponse,         // the server's HTTP answer refuses the request or is malformed
  grpcProtocol,         // a gRPC message is malformed or too long
  xhttpProtocol,        // an XHTTP exchange went wrong (response framing, upload refused)
  visionProtocol,       // the Vision framing is broken, or the direct copy cannot start
};

const std::error_category& transportCategory();

inline std::error_code make_error_code(TransportError error) {
  return {static_cast<int>(error), transportCategory()};
}

}  // namespace engine

template <>
struct std::is_error_code_enum<engine::TransportError> : std::true_type {};
