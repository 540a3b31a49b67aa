// The inbounds: loopback listeners for SOCKS5 and HTTP proxy clients, and the TUN inbound on the
// descriptor the caller hands over. Every object here lives on the instance's event-loop thread.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/session.h"

namespace engine::core {

// The part of a SOCKS or HTTP connection before the relay: the client's request is read and the
// outbound connected within the policy's handshake time-out.
class HandshakeSession : public Session, public std::enable_shared_from_this<HandshakeSession> {
 public:
  HandshakeSession(InboundEnvironment& environment, asio::ip::tcp::socket socket, std::string tag);
  void close() override;

 protected:
  // Starts the handshake timer; its expiry calls onHandshakeTimeout (default: close).
  void startTimer();
  virtual void onHandshakeTimeout() { close(); }
  void connectOutbound(const Destination& destination, Outbound::ConnectHandler handler);
  // The handshake time-out came while the outbound was connecting: logs it at warning, naming the
  // outbound and the destination, and cancels the connect.
  void abandonConnectAtTimeout();
  // After a refusal was written: ends sending, then discards what the client still sends (for at
  // most a second and 1 MiB) before closing, so that closing with unread bytes does not reset
  // the connection and take the answer with it.
  void closeAfterAnswer();
  // Hands the client and the outbound stream to a relay; this session is then finished.
  void startRelay(StreamPtr server, std::string firstUplink,
                  std::optional<uint64_t> uplinkLimit = std::nullopt);

  InboundEnvironment& environment_;
  std::unique_ptr<TcpStream> client_;
  asio::ip::tcp::endpoint peer_;
  std::string tag_;
  asio::steady_timer timer_;
  std::function<void()> cancelConnect_;
  Destination connectingTo_;
  std::shared_ptr<std::string> routedTo_;
  bool closed_ = false;

 private:
  void discard();
  std::array<uint8_t, 4096> discardBuffer_{};
  size_t discarded_ = 0;
};

void startSocksSession(InboundEnvironment& environment, asio::ip::tcp::socket socket,
                       const std::string& tag);
void startHttpSession(InboundEnvironment& environment, asio::ip::tcp::socket socket,
                      const std::string& tag);

// Accepts connections on one listening socket and hands each to the inbound's session.
class Listener {
 public:
  using Start = void (*)(InboundEnvironment&, asio::ip::tcp::socket, const std::string&);
  // Binds and listens at once; the refusal names the inbound and the address.
  static Result<std::unique_ptr<Listener>> open(InboundEnvironment& environment, std::string tag,
                                                const asio::ip::tcp::endpoint& endpoint,
                                                Start start);
  void startAccepting();
  void close();
  // The address it is bound to.
  const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

 private:
  Listener(InboundEnvironment& environment, std::string tag, Start start);
  void acceptNext();

  InboundEnvironment& environment_;
  std::string tag_;
  Start start_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  asio::ip::tcp::endpoint endpoint_;
};

// The TUN inbound. The descriptor belongs to the caller: it is made non-blocking and never
// closed. One datagram is one packet behind a 4-byte header (0, 0, 0, family: 2 or 30).
//
// TCP flows inside the packets are terminated by the userspace stack (tun/stack.h) and relayed
// like any inbound connection; UDP datagrams are grouped into sessions per client and target and
// carried by the routed outbound's packet channel. Everything else is counted and dropped.
// Lives on the instance's event-loop thread, which is the only one to touch the stack.
class TunInbound {
 public:
  struct Settings {
    std::string tag;
    int mtu = 1500;
    // "sniffing": what may name the destination's domain for routing.
    bool sniffHttp = false;
    bool sniffTls = false;
    bool sniffQuic = false;
    bool routeOnly = false;              // the sniffed domain routes, the address is still dialled
    std::vector<asio::ip::address> dns;  // the inbound's resolvers ("settings.dns")
  };

  struct Counters {
    std::atomic<uint64_t> ipv4{0};  // packets read, by version
    std::atomic<uint64_t> ipv6{0};
    std::atomic<uint64_t> other{0};    // a version that is neither 4 nor 6
    std::atomic<uint64_t> ignored{0};  // 4 bytes or fewer
    std::atomic<uint64_t> bytesIn{0};  // IP bytes read and taken
    std::atomic<uint64_t> packetsOut{0};
    std::atomic<uint64_t> bytesOut{0};
    std::atomic<uint64_t> outputDropped{0};  // the descriptor stayed full
    std::atomic<uint64_t> tcpFlows{0};       // connections accepted
    std::atomic<uint64_t> udpSessions{0};    // sessions opened
    std::atomic<uint64_t> udpDropped{0};     // datagrams with no way out, or too large
    // Packets refused, by tun::Refusal (index 0 unused).
    std::array<std::atomic<uint64_t>, 9> refused{};
  };

  // Makes the descriptor non-blocking and takes the process's userspace stack; the refusal when
  // either is not possible.
  static Result<std::unique_ptr<TunInbound>> open(InboundEnvironment& environment,
                                                  Settings settings, int fd);
  ~TunInbound();
  void startReading();
  // Stops reading, closes every flow and gives the stack back; lets go of the descriptor without
  // closing it. The aborted waits still complete on the loop: destroy the inbound only after
  // that ran or the loop was stopped.
  void close();
  // Frames one IP packet for the tunnel; it leaves with the others of this turn of the loop, at
  // its end. False when the version is neither 4 nor 6 or the packet had to be dropped (the
  // descriptor stayed full past a bounded queue).
  bool writePacket(const uint8_t* packet, size_t size);
  const Counters& counters() const { return counters_; }
  // What is live now: translated TCP flows, connections in the stack, UDP sessions.
  size_t tcpFlows() const;
  size_t stackConnections() const;
  size_t udpSessions() const;

  class State;  // internal

 private:
  explicit TunInbound(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  Counters& counters_;
};

// Reads the decimal descriptor from the environment variable "xray.tun.fd".
Result<int> tunDescriptorFromEnvironment();

}  // namespace engine::core
