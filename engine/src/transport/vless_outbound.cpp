// The VLESS outbound: resolve, dial, then TLS and WebSocket as configured, then the VLESS
// framing. Each connection attempt is one shared ConnectAttempt that walks those steps.
#include <cctype>

#include "base/outbound.h"
#include "transport/tls.h"
#include "transport/transport_error.h"
#include "transport/vless.h"
#include "transport/websocket.h"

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
  std::shared_ptr<TlsClientContext> tls;  // null without TLS
  std::string tlsServerName;
  WebSocketTarget webSocket;
  Status setup;  // a refusal here fails every connection with its text
};

class ConnectAttempt : public std::enable_shared_from_this<ConnectAttempt> {
 public:
  ConnectAttempt(std::shared_ptr<const SharedSettings> shared, OutboundContext& context,
                 Destination destination, std::vector<uint8_t> header,
                 Outbound::ConnectHandler handler)
      : shared_(std::move(shared)),
        context_(context),
        destination_(std::move(destination)),
        header_(std::move(header)),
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

  // Cancels whatever step is running; the handler sees operation_aborted (once).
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
    if (!shared_->tls) return upgrade(std::move(tcp));
    cancelStep_ =
        tlsConnect(context_.io, std::move(tcp), shared_->tls, shared_->tlsServerName,
                   [self = shared_from_this()](const std::error_code& error,
                                               const std::string& reason, StreamPtr stream) {
                     self->cancelStep_ = nullptr;
                     if (self->done_) return;
                     if (error) return self->finish(error, "TLS: " + reason, nullptr);
                     self->upgrade(std::move(stream));
                   });
  }

  void upgrade(StreamPtr stream) {
    if (shared_->settings.stream.network != "ws") return frame(std::move(stream));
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

  void frame(StreamPtr stream) {
    // Failures after the connect show only when the relay reads: the log hears them from here.
    Log& log = context_.log;
    const std::string where = "outbound " +
                              (shared_->settings.tag.empty() ? "vless" : shared_->settings.tag) +
                              ": " + destinationText(destination_) + ": ";
    finish(
        {}, "",
        makeVlessStream(context_.io, std::move(stream), std::move(header_),
                        [&log, where](const std::string& reason) { log.warning(where + reason); }));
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
  OutboundContext& context_;
  Destination destination_;
  std::vector<uint8_t> header_;
  Outbound::ConnectHandler handler_;
  asio::steady_timer deadline_;
  std::function<void()> cancelStep_;
  bool done_ = false;
};

class VlessOutbound : public Outbound {
 public:
  VlessOutbound(std::shared_ptr<const SharedSettings> shared, OutboundContext& context)
      : shared_(std::move(shared)), context_(context) {}

  std::function<void()> connect(const Destination& destination, ConnectHandler handler) override {
    return start(destination, VlessCommand::tcp, std::move(handler));
  }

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
    auto header = encodeVlessRequest(shared_->settings.userId, destination, command);
    if (!header) {
      return refuse(TransportError::vlessBadDestination,
                    "destination address \"" + destination.address + "\" cannot be sent");
    }
    auto attempt = std::make_shared<ConnectAttempt>(shared_, context_, destination,
                                                    std::move(*header), std::move(handler));
    attempt->start();
    return [weak = std::weak_ptr<ConnectAttempt>(attempt)] {
      if (auto live = weak.lock()) live->stop(asio::error::operation_aborted, "cancelled");
    };
  }

  std::shared_ptr<const SharedSettings> shared_;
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

  if (stream.network != "tcp" && stream.network != "ws") {
    shared->setup = fail("unsupported network \"" + stream.network + "\"");
  } else if (stream.security != "none" && stream.security != "tls") {
    shared->setup = fail("unsupported security \"" + stream.security + "\"");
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
    auto created = TlsClientContext::create(alpn);
    if (created) {
      shared->tls = std::move(*created);
    } else {
      shared->setup = created.failure();
    }
  }
  if (stream.network == "ws") {
    const WebSocketSettings ws = stream.ws.value_or(WebSocketSettings{});
    shared->webSocket.path = ws.path.empty() ? "/" : ws.path;
    if (!ws.host.empty()) {
      shared->webSocket.host = ws.host;
    } else {
      // RFC 7230 5.4: the port only when it is not the scheme's default.
      const uint16_t defaultPort = stream.security == "tls" ? 443 : 80;
      shared->webSocket.host = addressIsName || ip.is_v4() ? address : "[" + address + "]";
      if (settings.serverPort != defaultPort) {
        shared->webSocket.host += ":" + std::to_string(settings.serverPort);
      }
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
