// The inbounds: loopback listeners for SOCKS5 and HTTP proxy clients, and the TUN inbound on the
// descriptor the caller hands over. Every object here lives on the instance's event-loop thread.
#pragma once

#include <array>
#include <atomic>
#include <string>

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
// Terminating the TCP and UDP flows inside the packets comes later; until then every packet read
// is counted and dropped.
class TunInbound {
 public:
  struct Counters {
    std::atomic<uint64_t> ipv4{0};
    std::atomic<uint64_t> ipv6{0};
    std::atomic<uint64_t> other{0};    // a version that is neither 4 nor 6
    std::atomic<uint64_t> ignored{0};  // 4 bytes or fewer
  };

  // Makes the descriptor non-blocking; the refusal when it is not usable.
  static Result<std::unique_ptr<TunInbound>> open(asio::io_context& io, Log& log, std::string tag,
                                                  int fd, int mtu);
  ~TunInbound();
  void startReading();
  // Stops reading and lets go of the descriptor without closing it. The aborted wait still
  // completes on the loop: destroy the inbound only after that ran or the loop was stopped.
  void close();
  // Writes one IP packet with its header; false when the version is neither 4 nor 6 or the
  // datagram could not be sent (a full socket buffer drops the packet, as a network would).
  bool writePacket(const uint8_t* packet, size_t size);
  const Counters& counters() const { return counters_; }

 private:
  TunInbound(asio::io_context& io, Log& log, std::string tag, int fd, int mtu);
  void readNext();

  Log& log_;
  std::string tag_;
  int fd_;
  asio::posix::stream_descriptor descriptor_;
  std::vector<uint8_t> buffer_;
  Counters counters_;
  bool closed_ = false;
};

// Reads the decimal descriptor from the environment variable "xray.tun.fd".
Result<int> tunDescriptorFromEnvironment();

}  // namespace engine::core
