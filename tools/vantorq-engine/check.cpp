#include "check.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>

#include "VlessConfigConverter.h"
#include "XrayConfigBuilder.h"
#include "base/outbound.h"
#include "core/config.h"
#include "tool_support.h"
#include "transport/reality.h"
#include "transport/tls.h"
#include "transport/transport_error.h"
#include "transport/vless.h"
#include "transport/websocket.h"

namespace vantorq_engine_tool {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Url {
  std::string host;
  uint16_t port = 80;
  std::string path = "/";
};

std::optional<Url> parseUrl(std::string_view text) {
  constexpr std::string_view kScheme = "http://";
  if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  text.remove_prefix(kScheme.size());
  Url url;
  const size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  if (slash != std::string_view::npos) url.path = std::string(text.substr(slash));
  if (url.path.find_first_of(" \r\n") != std::string::npos) return std::nullopt;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (url.host.empty() || url.host.find_first_of(" @/") != std::string::npos) return std::nullopt;
  if (!portText.empty() || authority.find(':') != std::string_view::npos) {
    int port = 0;
    const auto [end, error] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc() || end != portText.data() + portText.size() || port < 1 ||
        port > 65535) {
      return std::nullopt;
    }
    url.port = static_cast<uint16_t>(port);
  }
  return url;
}

// Drives one asynchronous step on `io` until it reports or the stage's time runs out.
class Stages {
 public:
  Stages(asio::io_context& io, std::ostream& out, std::chrono::seconds limit)
      : io_(io), out_(out), limit_(limit), start_(Clock::now()) {}

  // Runs the loop until `done` is set or the time is up; false on time-out (the caller cancels).
  bool waitFor(const bool& done) {
    const auto deadline = Clock::now() + limit_;
    io_.restart();
    while (!done && Clock::now() < deadline) io_.run_one_until(deadline);
    return done;
  }
  void begin() { stageStart_ = Clock::now(); }
  long elapsedMs() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stageStart_).count());
  }
  long totalMs() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
  }
  void passed(const char* stage, const std::string& detail) {
    line(stage, std::to_string(elapsedMs()) + " ms", detail);
  }
  int failed(const char* stage, const std::string& what, const std::string& cause) {
    line(stage, "FAILED after " + std::to_string(elapsedMs()) + " ms", what);
    out_ << "likely cause: " << cause << '\n';
    return 1;
  }
  std::chrono::seconds limit() const { return limit_; }

  // A step that makes a new stream of the last one (TLS, REALITY, the WebSocket upgrade): `start`
  // begins it with the handler and returns its cancel. The outcome; none when the time ran out,
  // and the step is then cancelled and has finished.
  struct Step {
    std::error_code error;
    std::string reason;
    engine::StreamPtr stream;
  };
  using StepHandler =
      std::function<void(const std::error_code&, const std::string&, engine::StreamPtr)>;
  std::optional<Step> step(const std::function<std::function<void()>(StepHandler)>& start) {
    bool done = false;
    Step outcome;
    begin();
    auto cancel =
        start([&](const std::error_code& error, const std::string& why, engine::StreamPtr next) {
          done = true;
          outcome = Step{error, why, std::move(next)};
        });
    if (!waitFor(done)) {
      cancel();
      drain();
      return std::nullopt;
    }
    return outcome;
  }
  // Lets cancelled operations finish while everything they use still exists.
  void drain() {
    io_.restart();
    io_.poll();
  }

 private:
  void line(const char* stage, const std::string& time, const std::string& detail) {
    char head[64];
    std::snprintf(head, sizeof head, "%-11s %-20s ", stage, time.c_str());
    out_ << head << detail << '\n' << std::flush;
  }
  asio::io_context& io_;
  std::ostream& out_;
  std::chrono::seconds limit_;
  Clock::time_point start_;
  Clock::time_point stageStart_;
};

bool isIPv4Literal(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

std::string seconds(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " s";
}

// The proxy outbound of the document the builder writes for the link, read as the engine reads it.
engine::Result<engine::VlessOutboundSettings> outboundSettings(const std::string& document) {
  const json parsed = json::parse(document);
  return engine::core::readVlessOutbound(parsed.at("outbounds").at(0), "outbound \"proxy\"");
}

}  // namespace

int runCheck(const CheckOptions& options, std::ostream& out, std::ostream& err) {
  const auto url = parseUrl(options.url);
  if (!url) {
    err << "vantorq-engine: check: \"" << options.url
        << "\" is not an http:// URL (http://HOST[:PORT][/PATH])\n";
    return 2;
  }
  asio::io_context io;
  Stages stages(io, out, options.stageTimeout);

  // DNS: the builder's own lookup of the server's name; a literal is used as it is.
  stages.begin();
  const auto parsed = VlessConfigConverter::parseVlessURI(options.link);
  if (parsed && !isIPv4Literal(parsed->host)) {
    const auto addresses = XrayConfigBuilder::resolveIPv4(parsed->host);
    if (addresses.empty()) {
      return stages.failed("DNS", "no IPv4 address for " + parsed->host,
                           "the server's name does not resolve: check the host of the link and "
                           "this machine's resolver");
    }
  }
  const auto built = vantorq_tools::buildDocument(
      options.link,
      XrayConfigBuilder::BuildMode::proxy(XrayConfigBuilder::ListenAddress{"127.0.0.1", 1},
                                          std::nullopt),
      options.explain);
  if (!built.document) {
    err << built.failure << '\n';
    return 1;
  }
  const auto settings = outboundSettings(*built.document);
  if (!settings) {
    err << "vantorq-engine: " << settings.error() << '\n';
    return 1;
  }
  // The stages below speak tcp and ws only; the HTTP/2 and XHTTP transports are not taken apart.
  if (settings->stream.network == "grpc" || settings->stream.network == "xhttp") {
    err << "vantorq-engine: check: the " << settings->stream.network
        << " transport is not checked stage by stage; `run` carries it\n";
    return 1;
  }
  // Nor is the Vision flow's framing: a plain VLESS request would be refused by a Vision server
  // and blamed on a link that works.
  if (!settings->flow.empty()) {
    err << "vantorq-engine: check: the " << settings->flow
        << " flow is not checked stage by stage; `run` carries it\n";
    return 1;
  }
  const std::string& server = settings->serverAddress;
  stages.passed("DNS", parsed && isIPv4Literal(parsed->host)
                           ? server + " (an address in the link: no lookup)"
                           : parsed->host + " is " + server);

  // TCP.
  stages.begin();
  std::error_code notIp;
  const auto serverIp = asio::ip::make_address(server, notIp);
  if (notIp) {
    return stages.failed("DNS", server + " is not an address",
                         "the server's name did not resolve when the configuration was built");
  }
  const std::string serverText = engine::destinationText({server, settings->serverPort}).substr(4);
  bool done = false;
  std::error_code failure;
  engine::StreamPtr stream;
  auto cancel =
      engine::dialTcp(io, {serverIp}, settings->serverPort, settings->stream.keepAlive,
                      [&](const std::error_code& error, std::unique_ptr<engine::TcpStream> tcp) {
                        done = true;
                        failure = error;
                        stream = std::move(tcp);
                      });
  if (!stages.waitFor(done)) {
    cancel();
    stages.drain();
    return stages.failed("TCP",
                         "no answer from " + serverText + " within " + seconds(stages.limit()),
                         "a firewall drops the packets, or the address is wrong");
  }
  if (failure) {
    return stages.failed("TCP", "cannot connect to " + serverText + ": " + failure.message(),
                         failure == asio::error::connection_refused
                             ? "nothing listens on that port: check the port of the link"
                             : "the server cannot be reached: check the address of the link");
  }
  stages.passed("TCP", "connected to " + serverText);

  // TLS.
  const auto& streamSettings = settings->stream;
  if (streamSettings.security == "tls") {
    const engine::TlsSettings tls = streamSettings.tls.value_or(engine::TlsSettings{});
    const std::string name = tls.serverName.empty() ? server : tls.serverName;
    std::vector<std::string> alpn = tls.alpn;
    // As the outbound offers it: no h2 under WebSocket.
    if (streamSettings.network == "ws") {
      std::erase(alpn, "h2");
      if (alpn.empty() && !tls.alpn.empty()) alpn.push_back("http/1.1");
    }
    auto context = engine::TlsClientContext::create(alpn);
    if (!context) {
      return stages.failed("TLS", context.error(), "the link's TLS settings cannot be used");
    }
    auto tlsStep = stages.step([&](Stages::StepHandler handler) {
      return engine::tlsConnect(io, std::move(stream), *context, name, std::move(handler));
    });
    if (!tlsStep) {
      return stages.failed("TLS", "no TLS handshake within " + seconds(stages.limit()),
                           "the server accepted the connection but does not speak TLS there: "
                           "check security= and the port of the link");
    }
    if (tlsStep->error) {
      const bool certificate = tlsStep->reason.find("certificate") != std::string::npos;
      return stages.failed("TLS", tlsStep->reason,
                           certificate
                               ? "the certificate must be trusted and carry the name " + name +
                                     ": check sni= of the link and the server's "
                                     "certificate"
                               : "the server refused or broke off the TLS handshake "
                                 "for " +
                                     name + ": check security= and the port of the link");
    }
    stream = std::move(tlsStep->stream);
    const std::string names = engine::tlsPeerCertificateNames(*stream);
    stages.passed("TLS", "certificate verified for " + name +
                             (names.empty() ? std::string() : " (the certificate: " + names + ")"));
  }

  // REALITY: the VLESS request below goes only to a server that proved it holds the key.
  if (streamSettings.security == "reality" && streamSettings.reality) {
    const engine::RealitySettings& reality = *streamSettings.reality;
    engine::RealityOptions realityOptions;
    realityOptions.serverName = reality.serverName.empty() ? server : reality.serverName;
    realityOptions.publicKey = reality.publicKey;
    realityOptions.shortId = reality.shortId;
    realityOptions.spiderPath = reality.spiderPath;
    const std::string name = realityOptions.serverName;
    auto context = engine::RealityClientContext::create(std::move(realityOptions));
    if (!context) {
      return stages.failed("REALITY", context.error(),
                           "the link's REALITY settings cannot be used");
    }
    auto realityStep = stages.step([&](Stages::StepHandler handler) {
      return engine::realityConnect(io, std::move(stream), *context, std::move(handler));
    });
    if (!realityStep) {
      // The time can also run out after the handshake, while a server that did not prove the key
      // hands us to the real site and the browser-like request waits for its answer.
      return stages.failed("REALITY", "no REALITY handshake within " + seconds(stages.limit()),
                           "the server does not speak TLS there, or it did not prove the key and "
                           "the site behind it did not answer: check security=, pbk= and the "
                           "port of the link");
    }
    if (realityStep->error) {
      return stages.failed("REALITY", realityStep->reason,
                           "check pbk= and sid= of the link against the server's key and short "
                           "ids, and sni= against the names it serves");
    }
    stream = std::move(realityStep->stream);
    stages.passed("REALITY", "the server proved it holds the private key for " + name);
  }

  // WebSocket upgrade.
  if (streamSettings.network == "ws") {
    const engine::WebSocketSettings ws = streamSettings.ws.value_or(engine::WebSocketSettings{});
    engine::WebSocketTarget target;
    target.path = ws.path.empty() ? "/" : ws.path;
    target.host = ws.host;
    if (target.host.empty()) {
      const uint16_t defaultPort = streamSettings.security == "tls" ? 443 : 80;
      target.host = serverIp.is_v4() ? server : "[" + server + "]";
      if (settings->serverPort != defaultPort)
        target.host += ":" + std::to_string(settings->serverPort);
    }
    auto upgrade = stages.step([&](Stages::StepHandler handler) {
      return engine::webSocketConnect(io, std::move(stream), target, std::move(handler));
    });
    if (!upgrade) {
      return stages.failed("WebSocket", "no upgrade response within " + seconds(stages.limit()),
                           "the server does not answer HTTP there: check type= and the port");
    }
    if (upgrade->error) {
      return stages.failed("WebSocket", upgrade->reason,
                           "check path= and host= of the link against the server's WebSocket "
                           "settings");
    }
    stream = std::move(upgrade->stream);
    stages.passed("WebSocket", "upgraded at " + target.path);
  }

  // VLESS: the request header and the HTTP request in one write, then the response header.
  auto header = engine::encodeVlessRequest(settings->userId, {url->host, url->port});
  if (!header) {
    err << "vantorq-engine: check: the URL's host cannot be sent in a VLESS request\n";
    return 2;
  }
  const std::string hostHeader =
      url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  const std::string request = "GET " + url->path + " HTTP/1.1\r\nHost: " + hostHeader +
                              (url->port == 80 ? "" : ":" + std::to_string(url->port)) +
                              "\r\nUser-Agent: vantorq-engine-check\r\nConnection: close\r\n\r\n";
  std::vector<uint8_t> bytes = std::move(*header);
  bytes.insert(bytes.end(), request.begin(), request.end());
  stages.begin();
  const auto vlessStart = Clock::now();
  done = false;
  stream->asyncWrite(asio::buffer(bytes), [&](const std::error_code& error, size_t) {
    done = true;
    failure = error;
  });
  if (!stages.waitFor(done) || failure) {
    stream->close();
    stages.drain();
    return stages.failed("VLESS", "the request could not be sent",
                         "the server closed the connection before the request");
  }
  engine::VlessResponseParser parser;
  std::vector<uint8_t> buffer(64 * 1024);
  std::string response;
  bool headerDone = false;
  const auto readOnce = [&] {
    done = false;
    size_t got = 0;
    stream->asyncReadSome(asio::buffer(buffer), [&](const std::error_code& error, size_t size) {
      done = true;
      failure = error;
      got = size;
    });
    if (!stages.waitFor(done)) return std::optional<size_t>();
    return std::optional<size_t>(got);
  };
  while (!headerDone) {
    const auto got = readOnce();
    if (!got) {
      stream->close();
      stages.drain();
      return stages.failed("VLESS", "no VLESS response within " + seconds(stages.limit()),
                           "the server accepted the request but answered nothing: check the port "
                           "and type= of the link, or the URL's server is slow or unreachable "
                           "from the server");
    }
    if (failure) {
      return stages.failed(
          "VLESS", failure == asio::error::eof ? "the connection was closed" : failure.message(),
          parser.started() ? "the server's response was cut short"
                           : engine::kVlessClosedAfterRequest);
    }
    size_t consumed = 0;
    const auto state = parser.feed({buffer.data(), *got}, consumed);
    if (state == engine::VlessResponseParser::State::badVersion) {
      return stages.failed("VLESS", "the first byte of the answer is not a VLESS version",
                           engine::kVlessNotAResponse);
    }
    if (state == engine::VlessResponseParser::State::done) {
      headerDone = true;
      response.append(reinterpret_cast<const char*>(buffer.data()) + consumed, *got - consumed);
    }
  }
  stages.passed("VLESS", "response from the server");

  // First byte and the whole answer (bounded).
  const auto sinceRequest = [&] {
    return std::to_string(
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - vlessStart)
                   .count()) +
           " ms after the request";
  };
  bool firstSeen = !response.empty();
  if (firstSeen) stages.passed("first byte", "with the VLESS response, " + sinceRequest());
  constexpr size_t kMaxResponse = 1024 * 1024;
  stages.begin();
  while (response.size() < kMaxResponse) {
    const auto got = readOnce();
    if (!got && !firstSeen) {
      stream->close();
      stages.drain();
      return stages.failed("first byte",
                           "nothing from " + options.url + " within " + seconds(stages.limit()),
                           "the URL's server is slow or unreachable from the proxy server");
    }
    if (!got) break;  // an answer that does not end: what came is enough
    if (failure && !firstSeen) {
      return stages.failed("first byte", "the connection ended without an answer",
                           "the proxy server could not reach the URL's server");
    }
    if (failure) break;
    if (!firstSeen) {
      firstSeen = true;
      stages.passed("first byte", sinceRequest());
    }
    response.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  stream->close();
  stages.drain();
  const std::string statusLine = response.substr(0, response.find("\r\n"));
  out << "fetched     " << stages.totalMs() << " ms in all, " << response.size()
      << " bytes: " << statusLine.substr(0, 200) << '\n';
  return statusLine.rfind("HTTP/", 0) == 0 ? 0 : 1;
}

}  // namespace vantorq_engine_tool
