#include "transport/transport_error.h"

namespace engine {
namespace {

class TransportCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "transport"; }
  std::string message(int value) const override {
    switch (static_cast<TransportError>(value)) {
      case TransportError::vlessBadVersion:
        return "unexpected VLESS response version";
      case TransportError::vlessBadDestination:
        return "destination not expressible in VLESS";
      case TransportError::tlsHandshake:
        return "TLS handshake failed";
      case TransportError::tlsProtocol:
        return "TLS protocol error";
      case TransportError::webSocketHandshake:
        return "WebSocket handshake failed";
      case TransportError::webSocketProtocol:
        return "WebSocket protocol error";
      case TransportError::http2Protocol:
        return "HTTP/2 protocol error";
      case TransportError::httpResponse:
        return "unexpected HTTP response";
      case TransportError::grpcProtocol:
        return "gRPC protocol error";
      case TransportError::xhttpProtocol:
        return "XHTTP protocol error";
      case TransportError::visionProtocol:
        return "Vision flow protocol error";
    }
    return "transport error";
  }
};

}  // namespace

const std::error_category& transportCategory() {
  static const TransportCategory category;
  return category;
}

}  // namespace engine
