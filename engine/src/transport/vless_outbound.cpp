// The VLESS outbound: resolve, dial, then TLS and WebSocket as configured, then the VLESS
// framing. Each connection attempt is one shared ConnectAttempt that walks those steps.
#include <algorithm>
#include <cctype>

#include "base/outbound.h"
#include "transport/grpc.h"
#include "transport/http1.h"
#include "transport/http2.h"
#include "transport/reality.h"
#include "transport/tls.h"
#include "transport/transport_error.h"
#include "transport/vision.h"
#include "transport/vless.h"
#include "transport/websocket.h"
#include "transport/xhttp.h"

namespace engine {
namespace {

// A server that accepts TCP and then stalls must not hold a connection attempt forever.
constexpr auto kConnectDeadline = std::chrono::seconds(16);

std::string withoutBrackets(const std::string& address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

struct SharedSettings {
  VlessOutboundSettings settings;
  std::shared_ptr<TlsClientContext> tls;          // null without TLS
  std::shared_ptr<RealityClientContext> reality;  // null without REALITY
  std::string tlsServerName;
  WebSocketTarget webSocket;
  GrpcTarget grpc;
  XhttpTarget xhttp;
  std::string xhttpHost;  // Host header or :authority
  Http2Options http2;
  bool offersHttp2 = false;  // TLS offers h2 through ALPN
  Status setup;              // a refusal here fails every connection with its text
};

// Resolve, dial and TLS: a connection to the server ready for the transport. Used for every
// connection of the outbound, also for the extra connections XHTTP opens over HTTP/1.1.
class SecureDial : public std::enable_shared_from_this<SecureDial> {
 public:
  using Handler = std::function<void(const std::error_code&, const std::string&, StreamPtr)>;
  SecureDial(std::shared_ptr<const SharedSettings> shared, OutboundContext& context,
             Handler handler)
      : shared_(std::move(shared)),
        context_(context),
        handler_(std::move(handler)),
        deadline_(context.io) {}

  void start() {
    deadline_.expires_after(kConnectDeadline);
    deadline_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->stop(asio::error::timed_out, "connection setup timed out");
    });
    const std::string address = withoutBrackets(shared_->settings.serverAddress);
    std::error_code notIp;
    const auto ip = asio::ip::make_address(address, notIp);
    if (!notIp) return dial({ip});
    context_.resolve(
        address, [self = shared_from_this()](const std::error_code& error,
                                             std::vector<asio::ip::address> addresses) {
          if (self->done_) return;
          if (error || addresses.empty()) {
            return self->finish(error ? error : asio::error::host_not_found,
                                "cannot resolve " + self->shared_->settings.serverAddress + ": " +
                                    (error ? error.message() : "no addresses"),
                                nullptr);
          }
          self->dial(std::move(addresses));
        });
  }

  void stop(std::error_code error, const std::string& reason) {
    if (done_) return;
    if (cancelStep_) std::exchange(cancelStep_, nullptr)();
    finish(error, reason, nullptr);
  }

 private:
  void dial(std::vector<asio::ip::address> addresses) {
    cancelStep_ = dialTcp(
        context_.io, std::move(addresses), shared_->settings.serverPort,
        shared_->settings.stream.keepAlive,
        [self = shared_from_this()](const std::error_code& error, std::unique_ptr<TcpStream> tcp) {
          self->cancelStep_ = nullptr;
          if (self->done_) return;
          if (error) {
            return self->finish(error,
                                "cannot connect to " + self->shared_->settings.serverAddress + ":" +
                                    std::to_string(self->shared_->settings.serverPort) + ": " +
                                    error.message(),
                                nullptr);
          }
          self->secure(std::move(tcp));
        });
  }

  void secure(StreamPtr tcp) {
    if (shared_->reality) {
      cancelStep_ =
          realityConnect(context_.io, std::move(tcp), shared_->reality,
                         [self = shared_from_this()](const std::error_code& error,
                                                     const std::string& reason, StreamPtr stream) {
                           self->cancelStep_ = nullptr;
                           if (self->done_) return;
                           if (error) return self->finish(error, reason, nullptr);
                           self->finish({}, "", std::move(stream));
                         });
      return;
    }
    if (!shared_->tls) return finish({}, "", std::move(tcp));
    cancelStep_ =
        tlsConnect(context_.io, std::move(tcp), shared_->tls, shared_->tlsServerName,
                   [self = shared_from_this()](const std::error_code& error,
                                               const std::string& reason, StreamPtr stream) {
                     self->cancelStep_ = nullptr;
                     if (self->done_) return;
                     if (error) return self->finish(error, "TLS: " + reason, nullptr);
                     self->finish({}, "", std::move(stream));
                   });
  }

  void finish(const std::error_code& error, const std::string& reason, StreamPtr stream) {
    if (done_) return;
    done_ = true;
    deadline_.cancel();
    asio::post(context_.io, [handler = std::move(handler_), error, reason,
                             stream = std::move(stream)]() mutable {
      handler(error, reason, std::move(stream));
    });
  }

  std::shared_ptr<const SharedSettings> shared_;
  OutboundContext& context_;
  Handler handler_;
  asio::steady_timer deadline_;
  std::function<void()> cancelStep_;
  bool done_ = false;
};

std::function<void()> secureDial(std::shared_ptr<const SharedSettings> shared,
                                 OutboundContext& context, SecureDial::Handler handler) {
  auto dial = std::make_shared<SecureDial>(std::move(shared), context, std::move(handler));
  dial->start();
  return [weak = std::weak_ptr<SecureDial>(dial)] {
    if (auto live = weak.lock()) live->stop(asio::error::operation_aborted, "cancelled");
  };
}

std::string outboundName(const SharedSettings& shared) {
  return "outbound " + (shared.settings.tag.empty() ? "vless" : shared.settings.tag);
}

// The HTTP/2 connections an outbound's calls share, and the dials under way for new ones. A call
// that finds no connection with room joins a dial under way that will have room for it instead
// of dialing its own, so sessions that start together share one connection. Closing the pool
// closes the connections.
class Http2Pool : public std::enable_shared_from_this<Http2Pool> {
 public:
  // A connection with room for one more request; or, when the server did not agree on HTTP/2,
  // the dialed connection itself for the first call (`stream`) and neither for the others, which
  // then dial their own; or the dial's failure.
  using Handler = std::function<void(const std::error_code&, const std::string& reason,
                                     std::shared_ptr<Http2Connection>, StreamPtr stream)>;

  // `maxRequests` per connection, 0 for the server's limit only. `http2WithoutAlpn`: a connection
  // on which TLS agreed on no protocol (or that has no TLS) still speaks HTTP/2 (gRPC does).
  Http2Pool(std::shared_ptr<const SharedSettings> shared, OutboundContext& context,
            size_t maxRequests, bool http2WithoutAlpn)
      : shared_(std::move(shared)),
        context_(context),
        maxRequests_(maxRequests),
        http2WithoutAlpn_(http2WithoutAlpn) {}
  ~Http2Pool() { close(); }

  // Closes the connections and cancels the dials; what is closed is gone from the pool.
  void close() {
    for (auto& dial : std::exchange(dials_, {})) {
      dial->waiters.clear();
      if (dial->cancel) std::exchange(dial->cancel, nullptr)();
    }
    for (auto& connection : std::exchange(connections_, {})) connection->close();
  }

  // Calls `handler` at once when a connection has room (and returns an empty function), else
  // when the dial it joins or starts ends; the function returned then withdraws the call from
  // the dial, and the last call to leave a dial cancels it.
  std::function<void()> acquire(Handler handler) {
    if (auto connection = pick()) {
      handler({}, "", std::move(connection), nullptr);
      return nullptr;
    }
    const uint64_t id = ++lastWaiter_;
    std::shared_ptr<Dial> joined;
    for (auto& dial : dials_) {
      if (maxRequests_ == 0 || dial->waiters.size() < maxRequests_) {
        joined = dial;
        break;
      }
    }
    if (!joined) {
      joined = std::make_shared<Dial>();
      dials_.push_back(joined);
      // The dial belongs to the pool, not to the call that started it: cancelling that call
      // leaves it running for the others, and its own deadline bounds it. Its end is always
      // posted, so the waiter added below is there when it comes.
      joined->cancel = secureDial(
          shared_, context_,
          [self = shared_from_this(), joined](const std::error_code& error,
                                              const std::string& reason, StreamPtr stream) {
            self->dialEnded(*joined, error, reason, std::move(stream));
          });
    }
    joined->waiters.emplace_back(id, std::move(handler));
    return [pool = weak_from_this(), dial = std::weak_ptr<Dial>(joined), id] {
      const auto live = dial.lock();
      if (!pool.lock() || !live) return;
      std::erase_if(live->waiters, [id](const auto& waiter) { return waiter.first == id; });
      // Nobody waits any more: the dial (and the pool it keeps alive) ends now, not at its
      // deadline, so that closing an engine is not held up by a server that does not answer.
      if (live->waiters.empty() && live->cancel) std::exchange(live->cancel, nullptr)();
    };
  }

 private:
  struct Dial {
    std::vector<std::pair<uint64_t, Handler>> waiters;
    std::function<void()> cancel;
  };

  // The least busy connection that takes another request, or null.
  std::shared_ptr<Http2Connection> pick() {
    std::erase_if(connections_, [](const std::shared_ptr<Http2Connection>& connection) {
      return !connection->usable() && connection->openRequests() == 0;
    });
    std::shared_ptr<Http2Connection> best;
    for (auto& connection : connections_) {
      if (maxRequests_ > 0 && connection->openRequests() >= maxRequests_) continue;
      if (connection->usable() && (!best || connection->openRequests() < best->openRequests())) {
        best = connection;
      }
    }
    return best;
  }

  void dialEnded(Dial& dial, const std::error_code& error, const std::string& reason,
                 StreamPtr stream) {
    std::erase_if(dials_,
                  [&](const std::shared_ptr<Dial>& pending) { return pending.get() == &dial; });
    dial.cancel = nullptr;
    auto waiters = std::exchange(dial.waiters, {});
    if (error) {
      for (auto& waiter : waiters) waiter.second(error, reason, nullptr, nullptr);
      return;
    }
    if (waiters.empty()) return;  // everyone left as the dial finished: the stream closes
    const std::string chosen = tlsNegotiatedProtocol(*stream);
    if (chosen != "h2" && !(chosen.empty() && http2WithoutAlpn_)) {
      waiters.front().second({}, "", nullptr, std::move(stream));
      for (size_t i = 1; i < waiters.size(); ++i) waiters[i].second({}, "", nullptr, nullptr);
      return;
    }
    auto connection = Http2Connection::start(context_.io, std::move(stream), shared_->http2,
                                             context_.log, outboundName(*shared_) + ": HTTP/2");
    if (!connection) {
      for (auto& waiter : waiters) {
        waiter.second(TransportError::http2Protocol, "cannot start an HTTP/2 session", nullptr,
                      nullptr);
      }
      return;
    }
    connections_.push_back(connection);
    for (auto& waiter : waiters) waiter.second({}, "", connection, nullptr);
  }

  std::shared_ptr<const SharedSettings> shared_;
  OutboundContext& context_;
  size_t maxRequests_;
  bool http2WithoutAlpn_;
  std::vector<std::shared_ptr<Http2Connection>> connections_;
  std::vector<std::shared_ptr<Dial>> dials_;
  uint64_t lastWaiter_ = 0;
};

// XHTTP's requests: on a pooled HTTP/2 connection when TLS agreed on h2, otherwise each on an
// HTTP/1.1 connection of its own.
class XhttpRequests : public std::enable_shared_from_this<XhttpRequests> {
 public:
  XhttpRequests(std::shared_ptr<const SharedSettings> shared, std::shared_ptr<Http2Pool> pool,
                OutboundContext& context)
      : shared_(std::move(shared)), pool_(std::move(pool)), context_(context) {}

  std::function<void()> open(const XhttpRequest& request, Http2ResponseChecks checks,
                             XhttpOpenHandler handler) {
    if (!shared_->offersHttp2) return dialOwn(request, std::move(checks), std::move(handler));
    return pool_->acquire(
        [self = shared_from_this(), request, checks = std::move(checks),
         handler = std::move(handler)](const std::error_code& error, const std::string& reason,
                                       std::shared_ptr<Http2Connection> connection,
                                       StreamPtr stream) mutable {
          if (error) return handler(error, reason, nullptr);
          if (connection) {
            return self->openOn(*connection, request, std::move(checks), std::move(handler));
          }
          if (stream)
            return self->openHttp1(std::move(stream), request, std::move(checks), handler);
          // The server chose HTTP/1.1 on the dial this request waited for, and another took it.
          self->dialOwn(request, std::move(checks), std::move(handler));
        });
  }

 private:
  std::function<void()> dialOwn(const XhttpRequest& request, Http2ResponseChecks checks,
                                XhttpOpenHandler handler) {
    return secureDial(
        shared_, context_,
        [self = shared_from_this(), request, checks = std::move(checks),
         handler = std::move(handler)](const std::error_code& error, const std::string& reason,
                                       StreamPtr stream) mutable {
          if (error) return handler(error, reason, nullptr);
          self->openHttp1(std::move(stream), request, std::move(checks), handler);
        });
  }

  void openHttp1(StreamPtr stream, const XhttpRequest& request, Http2ResponseChecks checks,
                 const XhttpOpenHandler& handler) {
    Http1Request http1;
    http1.method = request.method;
    http1.target = request.target;
    http1.host = shared_->xhttpHost;
    http1.headers = request.headers;
    http1.hasBody = request.hasBody;
    http1.contentLength = request.contentLength;
    handler({}, "", http1Exchange(context_.io, std::move(stream), http1, std::move(checks)));
  }

  void openOn(Http2Connection& connection, const XhttpRequest& request, Http2ResponseChecks checks,
              XhttpOpenHandler handler) {
    Http2Request http2;
    http2.method = request.method;
    http2.scheme = "https";
    http2.authority = shared_->xhttpHost;
    http2.path = request.target;
    http2.hasBody = request.hasBody;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      http2.headers.emplace_back(std::move(lower), value);
    }
    if (request.contentLength) {
      http2.headers.emplace_back("content-length", std::to_string(*request.contentLength));
    }
    std::string reason;
    StreamPtr body = connection.open(http2, std::move(checks), reason);
    asio::post(context_.io,
               [handler = std::move(handler), reason, body = std::move(body)]() mutable {
                 if (!body) return handler(TransportError::http2Protocol, reason, nullptr);
                 handler({}, "", std::move(body));
               });
  }

  std::shared_ptr<const SharedSettings> shared_;
  std::shared_ptr<Http2Pool> pool_;
  OutboundContext& context_;
};

class ConnectAttempt : public std::enable_shared_from_this<ConnectAttempt> {
 public:
  ConnectAttempt(std::shared_ptr<const SharedSettings> shared, std::shared_ptr<Http2Pool> pool,
                 OutboundContext& context, Destination destination, std::vector<uint8_t> header,
                 bool vision, Outbound::ConnectHandler handler)
      : shared_(std::move(shared)),
        pool_(std::move(pool)),
        context_(context),
        destination_(std::move(destination)),
        header_(std::move(header)),
        vision_(vision),
        handler_(std::move(handler)),
        deadline_(context.io) {}

  void start() {
    deadline_.expires_after(kConnectDeadline);
    deadline_.async_wait([weak = weak_from_this()](const std::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->stop(asio::error::timed_out, "connection setup timed out");
    });
    if (network() == "xhttp") return startXhttp();
    if (network() == "grpc") {
      // Empty when a connection had room and the call already went out on it.
      cancelStep_ =
          pool_->acquire([self = shared_from_this()](
                             const std::error_code& error, const std::string& reason,
                             std::shared_ptr<Http2Connection> connection, StreamPtr stream) {
            self->cancelStep_ = nullptr;
            if (self->done_) return;
            if (error == TransportError::http2Protocol)
              return self->finish(error, "gRPC: " + reason, nullptr);
            if (error) return self->finish(error, reason, nullptr);
            if (connection) return self->call(*connection);
            // Only h2 is offered, so a server that chose another protocol broke the handshake's
            // rules.
            self->finish(TransportError::http2Protocol,
                         stream ? "gRPC: the server chose \"" + tlsNegotiatedProtocol(*stream) +
                                      "\" through ALPN instead of h2"
                                : "gRPC: the server did not agree on h2",
                         nullptr);
          });
      return;
    }
    cancelStep_ =
        secureDial(shared_, context_,
                   [self = shared_from_this()](const std::error_code& error,
                                               const std::string& reason, StreamPtr stream) {
                     self->cancelStep_ = nullptr;
                     if (self->done_) return;
                     if (error) return self->finish(error, reason, nullptr);
                     self->upgrade(std::move(stream));
                   });
  }

  // Cancels whatever step is running; the handler sees operation_aborted (once).
  void stop(std::error_code error, const std::string& reason) {
    if (done_) return;
    if (cancelStep_) std::exchange(cancelStep_, nullptr)();
    finish(error, reason, nullptr);
  }

 private:
  const std::string& network() const { return shared_->settings.stream.network; }

  void upgrade(StreamPtr stream) {
    if (network() != "ws") return frame(std::move(stream));
    cancelStep_ = webSocketConnect(
        context_.io, std::move(stream), shared_->webSocket,
        [self = shared_from_this()](const std::error_code& error, const std::string& reason,
                                    StreamPtr upgraded) {
          self->cancelStep_ = nullptr;
          if (self->done_) return;
          if (error) return self->finish(error, "WebSocket: " + reason, nullptr);
          self->frame(std::move(upgraded));
        });
  }

  void call(Http2Connection& connection) {
    std::string reason;
    StreamPtr body = connection.open(grpcRequest(shared_->grpc), grpcResponseChecks(), reason);
    if (!body) return finish(TransportError::http2Protocol, "gRPC: " + reason, nullptr);
    frame(makeGrpcStream(context_.io, std::move(body), context_.log,
                         outboundName(*shared_) + ": gRPC"));
  }

  void startXhttp() {
    auto requests = std::make_shared<XhttpRequests>(shared_, pool_, context_);
    XhttpOpener opener = [requests](const XhttpRequest& request, Http2ResponseChecks checks,
                                    XhttpOpenHandler handler) {
      return requests->open(request, std::move(checks), std::move(handler));
    };
    cancelStep_ =
        xhttpConnect(context_.io, std::move(opener), shared_->xhttp, context_.log,
                     outboundName(*shared_) + ": XHTTP",
                     [self = shared_from_this()](const std::error_code& error,
                                                 const std::string& reason, StreamPtr stream) {
                       self->cancelStep_ = nullptr;
                       if (self->done_) return;
                       if (error) return self->finish(error, "XHTTP: " + reason, nullptr);
                       self->frame(std::move(stream));
                     });
  }

  void frame(StreamPtr stream) {
    // Failures after the connect show only when the relay reads: the log hears them from here.
    Log& log = context_.log;
    const std::string where = outboundName(*shared_) + ": " + destinationText(destination_) + ": ";
    auto report = [&log, where](const std::string& reason) { log.warning(where + reason); };
    // The flow needs the TLS stream itself (under the VLESS one, which owns it) for direct copy.
    Stream* tls = stream.get();
    StreamPtr framed = makeVlessStream(context_.io, std::move(stream), std::move(header_), report);
    if (vision_) {
      framed =
          makeVisionStream(context_.io, std::move(framed), *tls, shared_->settings.userId, report);
    }
    finish({}, "", std::move(framed));
  }

  void finish(const std::error_code& error, const std::string& reason, StreamPtr stream) {
    if (done_) return;
    done_ = true;
    deadline_.cancel();
    // Always from the event loop, never inside connect() or cancel() themselves.
    asio::post(context_.io, [handler = std::move(handler_), error, reason,
                             stream = std::move(stream)]() mutable {
      handler(error, reason, std::move(stream));
    });
  }

  std::shared_ptr<const SharedSettings> shared_;
  std::shared_ptr<Http2Pool> pool_;
  OutboundContext& context_;
  Destination destination_;
  std::vector<uint8_t> header_;
  bool vision_;  // TCP under the Vision flow
  Outbound::ConnectHandler handler_;
  asio::steady_timer deadline_;
  std::function<void()> cancelStep_;
  bool done_ = false;
};

class VlessOutbound : public Outbound {
 public:
  VlessOutbound(std::shared_ptr<const SharedSettings> shared, OutboundContext& context)
      : shared_(std::move(shared)),
        pool_(std::make_shared<Http2Pool>(
            shared_, context,
            shared_->settings.stream.xhttp ? shared_->settings.stream.xhttp->maxConcurrency : 0,
            shared_->settings.stream.network == "grpc")),
        context_(context) {}

  std::function<void()> connect(const Destination& destination, ConnectHandler handler) override {
    return start(destination, VlessCommand::tcp, std::move(handler));
  }

  // An idle pooled HTTP/2 connection keeps a read pending: the instance's close would wait on it.
  void close() override { pool_->close(); }

  std::function<void()> connectPacket(const Destination& destination,
                                      PacketConnectHandler handler) override {
    return start(destination, VlessCommand::udp,
                 [handler = std::move(handler)](const std::error_code& error,
                                                const std::string& reason, StreamPtr stream) {
                   if (error) return handler(error, reason, nullptr);
                   handler({}, {}, makeVlessPacketChannel(std::move(stream)));
                 });
  }

 private:
  std::function<void()> start(const Destination& destination, VlessCommand command,
                              ConnectHandler handler) {
    auto refuse = [&](std::error_code error, const std::string& reason) {
      asio::post(context_.io, [handler = std::move(handler), error, reason] {
        handler(error, reason, nullptr);
      });
      return std::function<void()>([] {});
    };
    if (!shared_->setup)
      return refuse(asio::error::operation_not_supported, shared_->setup.error());
    const std::string& flow = shared_->settings.flow;
    if (command == VlessCommand::udp && destination.port == 443 && flow == kVisionFlow) {
      return refuse(asio::error::access_denied,
                    std::string("UDP to port 443 is refused under flow \"") + kVisionFlow +
                        "\": QUIC would bypass the flow (\"" + kVisionFlowUdp443 +
                        "\" lets it through)");
    }
    // The flow frames TCP only; UDP goes as plain VLESS datagrams, which servers of the flow
    // accept without it.
    const bool vision = !flow.empty() && command == VlessCommand::tcp;
    auto header = encodeVlessRequest(shared_->settings.userId, destination, command,
                                     vision ? kVisionFlow : "");
    if (!header) {
      return refuse(TransportError::vlessBadDestination,
                    "destination address \"" + destination.address + "\" cannot be sent");
    }
    auto attempt = std::make_shared<ConnectAttempt>(shared_, pool_, context_, destination,
                                                    std::move(*header), vision, std::move(handler));
    attempt->start();
    return [weak = std::weak_ptr<ConnectAttempt>(attempt)] {
      if (auto live = weak.lock()) live->stop(asio::error::operation_aborted, "cancelled");
    };
  }

  std::shared_ptr<const SharedSettings> shared_;
  std::shared_ptr<Http2Pool> pool_;
  OutboundContext& context_;
};

}  // namespace

std::unique_ptr<Outbound> makeVlessOutbound(VlessOutboundSettings settings,
                                            OutboundContext& context) {
  auto shared = std::make_shared<SharedSettings>();
  const StreamSettings& stream = settings.stream;
  const std::string address = withoutBrackets(settings.serverAddress);
  std::error_code notIp;
  const auto ip = asio::ip::make_address(address, notIp);
  const bool addressIsName = static_cast<bool>(notIp);

  if (stream.network != "tcp" && stream.network != "ws" && stream.network != "grpc" &&
      stream.network != "xhttp") {
    shared->setup = fail("unsupported network \"" + stream.network + "\"");
  } else if (stream.security != "none" && stream.security != "tls" &&
             stream.security != "reality") {
    shared->setup = fail("unsupported security \"" + stream.security + "\"");
  } else if (!settings.flow.empty() && (stream.network != "tcp" || stream.security == "none")) {
    shared->setup = fail("flow \"" + settings.flow + "\" needs network \"tcp\" under TLS");
  } else if (stream.security == "reality") {
    if (stream.network == "ws" || !stream.reality) {
      shared->setup = fail(
          "security \"reality\" needs network \"tcp\", \"grpc\" or \"xhttp\" "
          "and its settings");
    } else {
      RealityOptions options;
      options.serverName =
          !stream.reality->serverName.empty() ? stream.reality->serverName : address;
      options.publicKey = stream.reality->publicKey;
      options.shortId = stream.reality->shortId;
      options.spiderPath = stream.reality->spiderPath;
      // The name the HTTP transports put in :authority and Host, as under TLS.
      shared->tlsServerName = options.serverName;
      if (stream.network == "grpc") options.alpn = {"h2"};
      if (stream.network == "xhttp") options.alpn = {"h2", "http/1.1"};
      shared->offersHttp2 = stream.network != "tcp";
      auto created = RealityClientContext::create(std::move(options));
      if (created) {
        shared->reality = std::move(*created);
      } else {
        shared->setup = created.failure();
      }
    }
  } else if (stream.security == "tls") {
    const TlsSettings tls = stream.tls.value_or(TlsSettings{});
    shared->tlsServerName = !tls.serverName.empty() ? tls.serverName : address;
    std::vector<std::string> alpn = tls.alpn;
    if (stream.network == "ws") {
      // The upgrade is an HTTP/1.1 exchange: a server that picked h2 would expect an HTTP/2
      // preface instead, so h2 is not offered under WebSocket.
      std::erase(alpn, "h2");
      if (alpn.empty() && !tls.alpn.empty()) alpn.push_back("http/1.1");
    }
    // gRPC runs on HTTP/2 only: offering http/1.1 would let a server pick what cannot carry it.
    if (stream.network == "grpc") alpn = {"h2"};
    shared->offersHttp2 = std::ranges::find(alpn, "h2") != alpn.end();
    auto created = TlsClientContext::create(alpn);
    if (created) {
      shared->tls = std::move(*created);
      // The flow's servers refuse an outer TLS 1.2: its direct copy leaves inner TLS 1.3 records
      // bare on the wire, which only makes sense beside an outer TLS 1.3.
      if (!settings.flow.empty())
        SSL_CTX_set_min_proto_version(shared->tls->native(), TLS1_3_VERSION);
    } else {
      shared->setup = created.failure();
    }
  }
  // RFC 7230 5.4: the port only when it is not the scheme's default.
  const uint16_t defaultPort = stream.security == "tls" ? 443 : 80;
  std::string hostHeader = addressIsName || ip.is_v4() ? address : "[" + address + "]";
  if (settings.serverPort != defaultPort) hostHeader += ":" + std::to_string(settings.serverPort);
  if (stream.network == "ws") {
    const WebSocketSettings ws = stream.ws.value_or(WebSocketSettings{});
    shared->webSocket.path = ws.path.empty() ? "/" : ws.path;
    shared->webSocket.host = !ws.host.empty() ? ws.host : hostHeader;
  }
  if (stream.network == "grpc") {
    const GrpcSettings grpc = stream.grpc.value_or(GrpcSettings{});
    shared->grpc.serviceName = grpc.serviceName;
    shared->grpc.multi = grpc.multiMode;
    shared->grpc.userAgent = grpc.userAgent;
    shared->grpc.scheme = stream.security == "tls" ? "https" : "http";
    // Behind TLS the server is known by its certificate's name, which fronting servers route on.
    std::string authority = hostHeader;
    if (!shared->tlsServerName.empty()) {
      authority = shared->tlsServerName.find(':') != std::string::npos
                      ? "[" + shared->tlsServerName + "]"
                      : shared->tlsServerName;
      if (settings.serverPort != defaultPort)
        authority += ":" + std::to_string(settings.serverPort);
    }
    shared->grpc.authority = !grpc.authority.empty() ? grpc.authority : authority;
    if (grpc.initialWindowSize > 0) shared->http2.streamWindow = grpc.initialWindowSize;
    shared->http2.pingIdle = std::chrono::seconds(grpc.idleTimeoutSeconds);
    shared->http2.pingTimeout = std::chrono::seconds(grpc.healthCheckTimeoutSeconds);
    shared->http2.pingWithoutRequests = grpc.permitWithoutStream;
  }
  if (stream.network == "xhttp") {
    const XhttpSettings xhttp = stream.xhttp.value_or(XhttpSettings{});
    std::string host = hostHeader;
    if (!shared->tlsServerName.empty()) {
      host = shared->tlsServerName.find(':') != std::string::npos
                 ? "[" + shared->tlsServerName + "]"
                 : shared->tlsServerName;
      if (settings.serverPort != defaultPort) host += ":" + std::to_string(settings.serverPort);
    }
    shared->xhttpHost = !xhttp.host.empty() ? xhttp.host : host;
    shared->xhttp.settings = xhttp;
    shared->xhttp.path = xhttp.path.empty() ? "/" : xhttp.path;
    if (shared->xhttp.path.back() != '/') shared->xhttp.path += '/';
    // "auto" means packet-up, which passes every HTTP server and CDN; under REALITY, which no
    // CDN fronts, stream-one: one request both ways.
    const bool automatic = xhttp.mode == "auto" || xhttp.mode.empty();
    shared->xhttp.mode = !automatic                     ? xhttp.mode
                         : stream.security == "reality" ? "stream-one"
                                                        : "packet-up";
    shared->xhttp.refererBase =
        std::string(stream.security != "none" ? "https" : "http") + "://" + shared->xhttpHost;
    if (shared->xhttp.mode != "packet-up" && shared->xhttp.mode != "stream-up" &&
        shared->xhttp.mode != "stream-one") {
      shared->setup = fail("unsupported XHTTP mode \"" + xhttp.mode + "\"");
    }
  }
  if (!shared->setup) context.log.error("vless outbound: " + shared->setup.error());
  shared->settings = std::move(settings);
  return std::make_unique<VlessOutbound>(std::move(shared), context);
}

std::optional<std::array<uint8_t, 16>> parseUuid(std::string_view text) {
  // 8-4-4-4-12 hexadecimal digits, either case.
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> id{};
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
      return -1;
    };
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

}  // namespace engine
