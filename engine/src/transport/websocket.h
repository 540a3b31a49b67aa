// WebSocket client layer (RFC 6455) over any Stream: the opening handshake, then binary frames
// in both directions. The layer is a byte stream: message boundaries are not kept.
#pragma once

#include <functional>
#include <string>

#include "base/stream.h"

namespace engine {

struct WebSocketTarget {
  std::string host;  // the Host header, as given
  std::string path;  // the request target; must start with "/"
};

using WebSocketHandler =
    std::function<void(const std::error_code&, const std::string& reason, StreamPtr stream)>;

// Sends the upgrade request over `lower` and checks the response (status 101, Upgrade,
// Connection, Sec-WebSocket-Accept); a response head over 16 KiB is refused. The returned
// function cancels the handshake (the handler then sees operation_aborted).
std::function<void()> webSocketConnect(asio::io_context& io, StreamPtr lower,
                                       const WebSocketTarget& target, WebSocketHandler handler);

// Sec-WebSocket-Accept for a key (base64 of the SHA-1 of key + the RFC 6455 GUID).
std::string webSocketAccept(const std::string& key);

}  // namespace engine
