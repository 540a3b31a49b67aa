// One HTTP/1.1 request on a connection of its own, as a Stream of body bytes: the head goes out
// at once, writes are the request body (chunked unless a length is given), reads return the
// response body after its head passed the checks. A response head over 16 KiB, a malformed head
// or chunk framing fails the reads (httpResponse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/stream.h"
#include "transport/http2.h"

namespace engine {

struct Http1Request {
  std::string method = "GET";
  std::string target = "/";
  std::string host;
  HeaderList headers;
  bool hasBody = true;
  std::optional<uint64_t> contentLength;  // nothing: a chunked body
};

// The checks see the head with ":status" first and lowercase header names, as for HTTP/2.
StreamPtr http1Exchange(asio::io_context& io, StreamPtr connection, const Http1Request& request,
                        Http2ResponseChecks checks);

}  // namespace engine
