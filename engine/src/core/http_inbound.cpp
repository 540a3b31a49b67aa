// HTTP proxy (RFC 9110, 9112): CONNECT tunnels, and plain requests in absolute form rewritten to
// origin form. A plain request is sent with "Connection: close", so each client connection
// carries exactly one proxied request and the relay needs no HTTP parsing after the head.
//
// The head is parsed strictly, because the origin server may split it differently from us: every
// line ends in CRLF (a bare LF or CR is refused with 400), header names are tokens. A plain
// request's body is framed by Content-Length alone (Transfer-Encoding is refused with 501), and
// only that many bytes reach the origin server: pipelined requests after it are never forwarded.
// The connection ends after the first response and the client sends the rest on a new one.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/inbounds.h"

namespace engine::core {
namespace {

constexpr size_t kMaxHead = 64 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "host:port", "[v6]:port", or "host" with the default port.
std::optional<Destination> parseAuthority(std::string_view authority,
                                          std::optional<uint16_t> defaultPort) {
  Destination out;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.address = std::string(authority.substr(1, close - 1));
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
    }
    std::error_code error;
    (void)asio::ip::make_address_v6(out.address, error);
    if (error) return std::nullopt;
  } else {
    const auto colon = authority.rfind(':');
    out.address = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (out.address.empty() || out.address.find_first_of(" \t@/\\?#") != std::string::npos) {
    return std::nullopt;
  }
  if (portText.empty()) {
    if (!defaultPort) return std::nullopt;
    out.port = *defaultPort;
    return out;
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
      port > 65535) {
    return std::nullopt;
  }
  out.port = static_cast<uint16_t>(port);
  return out;
}

// A CR or LF that is not part of a CRLF pair in text[from, to); a CR at the very end of the text
// may still be followed by its LF.
bool hasBareLineBreak(std::string_view text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') return true;
  }
  return false;
}

// RFC 9110 5.6.2.
bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string response(const char* status) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

class HttpSession : public HandshakeSession {
 public:
  using HandshakeSession::HandshakeSession;

  void start() {
    startTimer();
    buffer_.resize(16 * 1024);
    readMore();
  }

 private:
  std::shared_ptr<HttpSession> shared() {
    return std::static_pointer_cast<HttpSession>(shared_from_this());
  }

  void readMore() {
    if (held_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, kMaxHead + 4));
    client_->asyncReadSome(
        asio::buffer(buffer_.data() + held_, buffer_.size() - held_),
        [self = shared()](const std::error_code& error, size_t size) {
          if (self->closed_) return;
          if (error) return self->close();  // closed before a whole head: nothing to answer
          self->held_ += size;
          const std::string_view text(self->buffer_.data(), self->held_);
          // Only the new bytes are searched and checked, so a head sent byte by byte costs no
          // more than one sent at once.
          const auto end = text.find("\r\n\r\n", self->checked_ >= 3 ? self->checked_ - 3 : 0);
          const size_t limit = end == std::string_view::npos ? text.size() : end;
          if (hasBareLineBreak(text, self->checked_, limit)) return self->fail("400 Bad Request");
          self->checked_ = limit > 0 && text[limit - 1] == '\r' ? limit - 1 : limit;
          if (end == std::string_view::npos) {
            if (self->held_ > kMaxHead) return self->fail("400 Bad Request");
            return self->readMore();
          }
          if (end + 4 > kMaxHead) return self->fail("400 Bad Request");
          self->onHead(std::string(text.substr(0, end + 2)), std::string(text.substr(end + 4)));
        });
  }

  void onHead(const std::string& head, std::string rest) {
    const auto lineEnd = head.find("\r\n");
    const std::string_view line(head.data(), lineEnd);
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
      return fail("400 Bad Request");
    }
    const std::string method(line.substr(0, firstSpace));
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail("400 Bad Request");
    if (method.empty() || target.empty() || target.find(' ') != std::string_view::npos) {
      return fail("400 Bad Request");
    }

    // Header lines, kept in order for a plain request.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    size_t position = lineEnd + 2;
    while (position < head.size()) {
      const auto next = head.find("\r\n", position);
      const std::string_view header(head.data() + position, next - position);
      position = next + 2;
      const auto colon = header.find(':');
      if (colon == std::string_view::npos || !isToken(header.substr(0, colon))) {
        return fail("400 Bad Request");  // no name, a folded line, or space before the colon
      }
      headers.emplace_back(header.substr(0, colon), trimmed(header.substr(colon + 1)));
    }

    if (method == "CONNECT") {
      const auto destination = parseAuthority(target, std::nullopt);
      if (!destination) return fail("400 Bad Request");
      return connect(*destination, "HTTP/1.1 200 Connection established\r\n\r\n", std::move(rest));
    }

    constexpr std::string_view scheme = "http://";
    if (target.size() <= scheme.size() ||
        !equalsIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      return fail("400 Bad Request");  // origin form or another scheme: not a proxy request
    }
    const std::string_view afterScheme = target.substr(scheme.size());
    const auto pathStart = afterScheme.find_first_of("/?#");
    const std::string_view authority = afterScheme.substr(0, pathStart);
    std::string path =
        pathStart == std::string_view::npos ? "/" : std::string(afterScheme.substr(pathStart));
    if (path.front() == '#') path = "/";
    if (path.front() == '?') path.insert(path.begin(), '/');
    if (const auto fragment = path.find('#'); fragment != std::string::npos) path.resize(fragment);
    const auto destination = parseAuthority(authority, uint16_t{80});
    if (!destination) return fail("400 Bad Request");

    std::optional<uint64_t> bodyLength;
    for (const auto& [name, value] : headers) {
      if (equalsIgnoringCase(name, "Transfer-Encoding")) return fail("501 Not Implemented");
      if (!equalsIgnoringCase(name, "Content-Length")) continue;
      uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
          (bodyLength && *bodyLength != length)) {
        return fail("400 Bad Request");
      }
      bodyLength = length;
    }
    // Anything after the body is a pipelined request: it is not forwarded.
    const uint64_t body = bodyLength.value_or(0);
    if (rest.size() > body) rest.resize(static_cast<size_t>(body));
    const uint64_t bodyStillToCome = body - rest.size();

    std::string request = method + " " + path + " " + std::string(version) + "\r\n";
    request += "Host: " + std::string(authority) + "\r\n";
    for (const auto& [name, value] : headers) {
      if (equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Connection") ||
          equalsIgnoringCase(name, "Proxy-Connection") ||
          equalsIgnoringCase(name, "Proxy-Authorization") ||
          equalsIgnoringCase(name, "Keep-Alive")) {
        continue;  // hop-by-hop, or replaced above
      }
      request += std::string(name) + ": " + std::string(value) + "\r\n";
    }
    request += "Connection: close\r\n\r\n";
    uplinkLimit_ = bodyStillToCome;
    connect(*destination, {}, request + rest);
  }

  void connect(const Destination& destination, std::string answer, std::string firstUplink) {
    connecting_ = true;
    connectOutbound(
        destination,
        [self = shared(), answer = std::move(answer), firstUplink = std::move(firstUplink)](
            const std::error_code& error, const std::string& reason, StreamPtr stream) mutable {
          if (self->closed_ || !self->connecting_) return;  // the handshake time-out answered
          self->connecting_ = false;
          if (isBlocked(error)) return self->close();
          if (error) {
            self->environment_.log.debug("inbound " + self->tag_ + ": " + reason);
            return self->fail(error == asio::error::timed_out ? "504 Gateway Timeout"
                                                              : "502 Bad Gateway");
          }
          if (answer.empty()) {
            return self->startRelay(std::move(stream), std::move(firstUplink), self->uplinkLimit_);
          }
          self->answer_ = std::move(answer);
          self->server_ = std::move(stream);
          self->firstUplink_ = std::move(firstUplink);
          self->client_->asyncWrite(
              asio::buffer(self->answer_), [self](const std::error_code& writeError, size_t) {
                if (self->closed_) return;
                if (writeError) return self->close();
                self->startRelay(std::move(self->server_), std::move(self->firstUplink_));
              });
        });
  }

  void onHandshakeTimeout() override {
    if (!connecting_) return close();
    abandonConnectAtTimeout();
    connecting_ = false;
    fail("504 Gateway Timeout");
  }

  void fail(const char* status) {
    answer_ = response(status);
    client_->asyncWrite(asio::buffer(answer_),
                        [self = shared()](const std::error_code& error, size_t) {
                          if (self->closed_) return;
                          if (error) return self->close();
                          self->closeAfterAnswer();
                        });
  }

  std::string buffer_;
  size_t held_ = 0;
  size_t checked_ = 0;  // head bytes already searched for the end and for bare line breaks
  std::string answer_;
  std::string firstUplink_;
  StreamPtr server_;
  std::optional<uint64_t> uplinkLimit_;  // a plain request's body bytes not yet received
  bool connecting_ = false;
};

}  // namespace

void startHttpSession(InboundEnvironment& environment, asio::ip::tcp::socket socket,
                      const std::string& tag) {
  auto session = std::make_shared<HttpSession>(environment, std::move(socket), tag);
  environment.sessions.add(session);
  session->start();
}

}  // namespace engine::core
