// Outbounds: where a connection accepted by an inbound goes. An outbound opens a stream to a
// destination; the caller then relays bytes between the two streams.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/stream.h"
#include "base/tcp.h"

namespace engine {

// Where a connection wants to go: an IP literal or a domain name, and a port.
struct Destination {
  std::string address;
  uint16_t port = 0;
};

// "tcp:203.0.113.7:443", "tcp:[2001:db8::1]:443", "tcp:example.com:80": a destination in log lines.
inline std::string destinationText(const Destination& destination) {
  const std::string& address = destination.address;
  const bool bracket = address.find(':') != std::string::npos && address.front() != '[';
  return "tcp:" + (bracket ? "[" + address + "]" : address) + ":" +
         std::to_string(destination.port);
}

// The time-outs and buffer size of the policy level that applies to a connection. A handshake or
// connIdle of zero means no time-out (a zero half-close time-out still closes at once).
struct Policy {
  // The largest configurable bufferSize, in KiB: a busy tunnel holds up to two such buffers.
  static constexpr int64_t kMaxBufferKiB = 1024;

  std::chrono::seconds handshake{4};
  std::chrono::seconds connIdle{300};
  std::chrono::seconds uplinkOnly{2};
  std::chrono::seconds downlinkOnly{5};
  // Per direction of a relayed connection. Without a configured size: one read and one write per
  // 64 KiB, which keeps system calls and wake-ups per byte low at a modest cost per connection.
  size_t bufferBytes = 64 * 1024;
};

// Name resolution as the instance's DNS settings say ("hosts", "queryStrategy"). The handler
// gets the addresses in preference order, or an error when there are none.
using ResolveHandler = std::function<void(const std::error_code&, std::vector<asio::ip::address>)>;
using ResolveFunction = std::function<void(const std::string& name, ResolveHandler handler)>;

// What every outbound may use. It outlives every outbound and every connection of the instance.
struct OutboundContext {
  asio::io_context& io;
  Log& log;
  ResolveFunction resolve;
};

// UDP to one destination through an outbound: datagrams keep their boundaries. Every call is
// made on the event-loop thread; destroying the channel closes it.
class PacketChannel {
 public:
  virtual ~PacketChannel() = default;
  // Sends one datagram, or drops it when the way out is congested, as a network would.
  virtual void send(std::span<const uint8_t> datagram) = 0;
  // Delivers every datagram that arrives to `handler`; an error (then with no bytes) ends the
  // channel. Called once.
  using ReceiveHandler = std::function<void(const std::error_code&, std::span<const uint8_t>)>;
  virtual void start(ReceiveHandler handler) = 0;
  virtual void close() = 0;
};
using PacketChannelPtr = std::unique_ptr<PacketChannel>;

class Outbound {
 public:
  virtual ~Outbound() = default;
  // On success the stream is ready for the connection's bytes (any protocol header it needs is
  // sent with or before the first bytes written). On failure `reason` says what went wrong for
  // the log. The handler runs once, on the event-loop thread. The returned function cancels the
  // attempt (the handler then runs with operation_aborted, or not at all if it already ran).
  using ConnectHandler =
      std::function<void(const std::error_code&, const std::string& reason, StreamPtr stream)>;
  virtual std::function<void()> connect(const Destination& destination, ConnectHandler handler) = 0;
  // The same for UDP to `destination`: the handler gets a packet channel.
  using PacketConnectHandler =
      std::function<void(const std::error_code&, const std::string& reason, PacketChannelPtr)>;
  virtual std::function<void()> connectPacket(const Destination& destination,
                                              PacketConnectHandler handler) = 0;
  // Whether traffic leaves from this machine's own address (freedom) rather than a server.
  virtual bool direct() const { return false; }
  // Ends what the outbound keeps open between connections (shared connections, their dials);
  // the instance calls it when it closes, after its sessions.
  virtual void close() {}
};

// --- VLESS -------------------------------------------------------------------------------------

struct TlsSettings {
  std::string serverName;         // SNI and the name the certificate must carry
  std::vector<std::string> alpn;  // offered in order
  std::string fingerprint;        // accepted, not imitated
};

// REALITY: TLS 1.3 to a server that proves it holds the private key of `publicKey`.
struct RealitySettings {
  std::string serverName;
  std::string fingerprint;  // accepted, not imitated
  std::array<uint8_t, 32> publicKey{};
  std::vector<uint8_t> shortId;  // 0 to 8 bytes
  std::string spiderPath = "/";
};

struct WebSocketSettings {
  std::string path = "/";
  std::string host;  // the Host header; empty means the server address
};

// One bidirectional gRPC call per connection; the calls of an outbound share HTTP/2 connections.
struct GrpcSettings {
  std::string serviceName;
  bool multiMode = false;              // TunMulti: messages with a repeated data field
  int idleTimeoutSeconds = 0;          // PING after this long without input; 0: no pings
  int healthCheckTimeoutSeconds = 20;  // how long a PING may go unanswered
  bool permitWithoutStream = false;    // ping also while no call is open
  uint32_t initialWindowSize = 0;      // per-call receive window; 0: our default
  std::string userAgent;
  std::string authority;  // :authority; empty: the TLS name or the server address
};

// A number or a range "from-to" from which a value is drawn for each use.
struct IntRange {
  int64_t from = 0;
  int64_t to = 0;
};

// XHTTP (also called splithttp): the connection's bytes as HTTP requests and responses.
struct XhttpSettings {
  std::string path = "/";
  std::string host;           // empty: the TLS name or the server address
  std::string mode = "auto";  // "auto", "packet-up", "stream-up", "stream-one"
  std::vector<std::pair<std::string, std::string>> headers;
  IntRange paddingBytes{100, 1000};
  bool noGrpcHeader = false;
  IntRange maxEachPostBytes{1000000, 1000000};
  IntRange minPostsIntervalMs{30, 30};
  int maxConcurrency = 0;  // sessions per HTTP/2 connection (xmux); 0: no limit
};

struct StreamSettings {
  std::string network = "tcp";    // "tcp", "ws", "grpc", "xhttp"; others are refused at start
  std::string security = "none";  // "none", "tls" or "reality" run; others are refused
  std::optional<TlsSettings> tls;
  std::optional<RealitySettings> reality;
  std::optional<WebSocketSettings> ws;
  std::optional<GrpcSettings> grpc;
  std::optional<XhttpSettings> xhttp;
  KeepAlive keepAlive;
};

struct VlessOutboundSettings {
  std::string tag;            // names the outbound in log lines
  std::string serverAddress;  // IP literal or domain name
  uint16_t serverPort = 0;
  std::array<uint8_t, 16> userId{};
  std::string flow;  // empty, kVisionFlow or kVisionFlowUdp443
  StreamSettings stream;
};

// The flows a VLESS user may name. The second lets UDP to port 443 through, which the first
// refuses so that applications fall back from QUIC to TLS over TCP, which the flow speeds up.
inline constexpr const char* kVisionFlow = "xtls-rprx-vision";
inline constexpr const char* kVisionFlowUdp443 = "xtls-rprx-vision-udp443";

// The VLESS outbound over the configured transport and security layer.
std::unique_ptr<Outbound> makeVlessOutbound(VlessOutboundSettings settings,
                                            OutboundContext& context);

// Parses a user id in the 8-4-4-4-12 hexadecimal form; nothing when malformed.
std::optional<std::array<uint8_t, 16>> parseUuid(std::string_view text);

}  // namespace engine
