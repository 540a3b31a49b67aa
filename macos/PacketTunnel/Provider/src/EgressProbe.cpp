/*
 * Checks whether traffic really gets out by carrying one short exchange over a single loopback
 * connection. runSocksHTTPProbe sends the SOCKS5 greeting, the CONNECT request and the HTTP
 * request in that order, and reads each SOCKS5 reply to its last byte, because leftover bytes
 * would be taken for the start of the next answer. sendAll and receiveExactly hide short
 * transfers, so a stage sees either a whole message or a failure. The first failure ends the probe
 * with a text naming the stage, and no state outlives the call.
 */
#include "EgressProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/product_settings.h"

namespace EgressProbe {
namespace {

// The SOCKS5 address of an IPv4 target: one byte per dot-separated part, 0 for a part that is not
// a number from 0 to 255. Exactly four bytes, as the address type requires, whatever the text.
std::vector<std::uint8_t> ipv4AddressBytes(const std::string& host) {
  std::vector<std::uint8_t> bytes;
  std::size_t start = 0;
  while (bytes.size() < 4) {
    // Without a further dot the part runs to the end of the text, and start then passes the end,
    // so missing parts become 0: "1.2" gives 1, 2, 0, 0. Parts after the fourth are ignored.
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string part = start <= host.size() ? host.substr(start, end - start) : "";
    int value = part.empty() ? -1 : 0;
    for (char c : part) {
      // The range is tested before the next digit is added, so a long run of digits stops early
      // and cannot overflow the int. "300" leaves the loop as 300 and is turned into 0 by the
      // check below.
      if (c < '0' || c > '9' || value > 255) {
        value = -1;
        break;
      }
      value = value * 10 + (c - '0');
    }
    bytes.push_back(value >= 0 && value <= 255 ? static_cast<std::uint8_t>(value) : 0);
    start = end + 1;
  }
  return bytes;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// Closes the probe socket on every way out.
class ProbeSocket {
 public:
  explicit ProbeSocket(int fd) : fd_(fd) {}
  ~ProbeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // No SIGPIPE: a peer that has gone away is a failed send, not the end of the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since a send that makes no progress would keep this loop
    // turning.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> receiveExactly(int fd, int count) {
  if (count <= 0) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  std::size_t received = 0;
  while (received < bytes.size()) {
    const ssize_t n = ::recv(fd, bytes.data() + received, bytes.size() - received, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed the stream, and an expired time-out arrives here as a negative
    // result. Bytes already received are discarded, so callers never see a partial message.
    if (n <= 0) return std::nullopt;
    received += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::string> runSocksHTTPProbe(int socksPort, const std::string& host, bool isDomain,
                                             double socketTimeoutSeconds) {
  ProbeSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return "socket errno=" + std::to_string(errno);
  const int fd = socket.fd();

  const double timeout = socketTimeoutSeconds;
  timeval limit{};
  // Whole seconds and the remainder in microseconds: 2.5 becomes 2 and 500000. Both fields zero
  // would mean no limit at all, so the time-out must be above zero.
  limit.tv_sec = static_cast<time_t>(timeout);
  limit.tv_usec = static_cast<suseconds_t>((timeout - std::floor(timeout)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(socksPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "SOCKS недоступен (errno=" + std::to_string(errno) + ")";
  }

  // Version 5, offering one method, 0 for no authentication. The inbound has to choose that same
  // method, so the only accepted reply is 5, 0.
  if (!sendAll(fd, {0x05, 0x01, 0x00})) return "SOCKS5 handshake failed";
  auto method = receiveExactly(fd, 2);
  if (!method || (*method)[0] != 0x05 || (*method)[1] != 0x00) return "SOCKS5 handshake failed";

  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00};
  if (isDomain) {
    // The length travels in one byte, so at most 255 bytes of the name are sent, and the length
    // byte always matches what follows it.
    const std::size_t length = std::min<std::size_t>(host.size(), 255);
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(length));
    request.insert(request.end(), host.begin(), host.begin() + static_cast<long>(length));
  } else {
    request.push_back(0x01);
    const auto parts = ipv4AddressBytes(host);
    request.insert(request.end(), parts.begin(), parts.end());
  }
  // The port in network byte order: 0x0050 is 80, plain HTTP.
  request.push_back(0x00);
  request.push_back(0x50);
  if (!sendAll(fd, request)) return "SOCKS5 CONNECT response missing";

  // Version, reply code, a reserved byte and the address type. The type decides how many more
  // bytes belong to this reply.
  auto reply = receiveExactly(fd, 4);
  if (!reply || (*reply)[0] != 0x05) return "SOCKS5 CONNECT response missing";
  if ((*reply)[1] != 0x00) {
    return "SOCKS5 CONNECT rejected (code=" + std::to_string((*reply)[1]) + ")";
  }
  // The bound address and its two port bytes are not used but must be read off the stream, or the
  // HTTP check would see them first. IPv4 takes 6 bytes, IPv6 18, and a 9-byte name 11 after its
  // length byte.
  int boundLength = 0;
  switch ((*reply)[3]) {
    case 0x01:
      boundLength = 4 + 2;
      break;
    case 0x04:
      boundLength = 16 + 2;
      break;
    case 0x03: {
      auto length = receiveExactly(fd, 1);
      if (!length) return "SOCKS5 domain response truncated";
      boundLength = (*length)[0] + 2;
      break;
    }
    default:
      return "SOCKS5 invalid address type";
  }
  if (!receiveExactly(fd, boundLength)) return "SOCKS5 CONNECT response truncated";

  // A bare address says nothing about the site wanted, so the Host header then takes the name from
  // the product settings.
  const std::string hostHeader =
      isDomain ? host : platform::productSettings().egressProbeResolverHostName;
  if (!sendAll(fd, bytesOf("HEAD / HTTP/1.1\r\nHost: " + hostHeader +
                           "\r\nConnection: close\r\n\r\n"))) {
    return "HTTP probe send failed";
  }
  // Five bytes are enough: any status line proves the round trip, so a 404 or a redirect passes as
  // well as a 200.
  auto answer = receiveExactly(fd, 5);
  if (!answer || *answer != bytesOf("HTTP/")) return "HTTP response through XHTTP missing";
  return std::nullopt;
}

}  // namespace EgressProbe
