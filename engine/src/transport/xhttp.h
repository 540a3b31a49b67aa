// The XHTTP transport (also called splithttp): a connection's bytes as ordinary HTTP requests.
// Every session has a random id. The download is the body of one long response; the upload is,
// by mode:
//   packet-up:  POST <path><id>/<seq> per chunk (seq from 0), one after another, each at most
//               the configured size and no sooner than the configured interval after the last;
//               download from GET <path><id>;
//   stream-up:  one streaming POST <path><id>; download from GET <path><id>;
//   stream-one: one POST <path> whose request body is the upload and whose response body is
//               the download.
// Each request carries random padding in its Referer ("?x_padding=XXX...") and the configured
// headers. The requests go out through an opener that picks HTTP/2 or HTTP/1.1.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/outbound.h"
#include "base/stream.h"
#include "transport/http2.h"

namespace engine {

// One request for the opener: method, target and body shape; host and scheme are the opener's.
struct XhttpRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // as configured, plus padding and content type
  bool hasBody = false;
  std::optional<uint64_t> contentLength;  // nothing with a body: streamed
};

using XhttpOpenHandler =
    std::function<void(const std::error_code&, const std::string& reason, StreamPtr body)>;
// Opens a request and hands over its body stream once it is on its way; the returned function
// cancels an opening still in progress.
using XhttpOpener = std::function<std::function<void()>(const XhttpRequest&, Http2ResponseChecks,
                                                        XhttpOpenHandler)>;

struct XhttpTarget {
  std::string path;         // starts and ends with "/"
  std::string mode;         // "packet-up", "stream-up" or "stream-one" ("auto" already chosen)
  std::string refererBase;  // scheme://host, for the padding
  XhttpSettings settings;
};

// Starts a session: the first request (the download, or the one stream-one request) is opened
// before the handler gets the stream. The returned function cancels the start.
using XhttpHandler =
    std::function<void(const std::error_code&, const std::string& reason, StreamPtr stream)>;
std::function<void()> xhttpConnect(asio::io_context& io, XhttpOpener opener, XhttpTarget target,
                                   Log& log, std::string label, XhttpHandler handler);

// A value drawn from the range (inclusive).
int64_t drawFrom(const IntRange& range);

}  // namespace engine
