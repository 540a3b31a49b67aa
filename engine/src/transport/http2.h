// HTTP/2 client connections (RFC 9113) over any Stream, built on nghttp2. One connection carries
// many requests; each request is a Stream of body bytes: writes go out as the request body (DATA
// frames, within the server's flow-control windows), reads return the response body, and
// shutdownSend() ends the request (END_STREAM). Received data is acknowledged (WINDOW_UPDATE)
// only as the caller reads it, so a stalled reader stops its server instead of filling memory.
//
// Event-loop thread only. The connection lives while its owner or an open request holds it;
// close() fails every open request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/stream.h"

namespace engine {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Http2Options {
  // SETTINGS_INITIAL_WINDOW_SIZE we announce: what the server may send on one request before
  // the caller reads.
  uint32_t streamWindow = 1024 * 1024;
  // PING after this long without any frame from the server (zero: never), and give up on the
  // connection when the answer takes longer than pingTimeout.
  std::chrono::seconds pingIdle{0};
  std::chrono::seconds pingTimeout{20};
  bool pingWithoutRequests = false;  // also ping while no request is open
  // Close the connection after this long without an open request (zero: keep it).
  std::chrono::seconds idleClose{120};
};

struct Http2Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  HeaderList headers;   // lowercase names, no pseudo-headers
  bool hasBody = true;  // false: the request ends with its HEADERS frame
};

// Checks of the response as it arrives; each returns a reason to fail the request, or nothing.
// onHeaders sees the response head (":status" included), onTrailers the trailing HEADERS.
struct Http2ResponseChecks {
  std::function<std::optional<std::string>(const HeaderList&)> onHeaders;
  std::function<std::optional<std::string>(const HeaderList&)> onTrailers;
};

class Http2Connection {
 public:
  // Starts the connection preface on `lower`. `label` prefixes the connection's log lines.
  static std::shared_ptr<Http2Connection> start(asio::io_context& io, StreamPtr lower,
                                                const Http2Options& options, Log& log,
                                                std::string label);
  virtual ~Http2Connection() = default;

  // A new request as a Stream, or nothing with the reason (connection closed or going away, or
  // no stream ids left). Reads fail with the check's reason when a check refuses.
  virtual StreamPtr open(const Http2Request& request, Http2ResponseChecks checks,
                         std::string& reason) = 0;
  // Whether open() may succeed: not failed, closed or told to go away, and under the server's
  // limit on concurrent requests.
  virtual bool usable() const = 0;
  virtual size_t openRequests() const = 0;
  virtual void close() = 0;
};

}  // namespace engine
