// Helpers for the engine core tests: loopback sockets with time-outs, a small origin HTTP server,
// and counts of this process's descriptors and threads.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace engine::test {

// Skips names that start with a dot, which leaves out the directory's own "." and ".." entries. A
// directory that can't be opened counts as 0.
inline int countEntries(const char* directory) {
  int count = 0;
  if (DIR* dir = ::opendir(directory)) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}
// The listing includes the descriptor that opendir itself holds, so the number is one higher than
// without the call. Compare two results with each other instead of relying on a single one.
inline int openDescriptors() {
  return countEntries("/proc/self/fd");
}
inline int threads() {
  return countEntries("/proc/self/task");
}

// A connected or listening socket that closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor. This is also what lets
  // sockets live in a vector and be returned by value.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Socket() { reset(); }
  // Can be called repeatedly: the descriptor is set to -1 after the close, so the destructor
  // doesn't close a number that may already belong to another file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// sockaddr_storage is large enough for either family. The caller must pass on the length set here,
// not sizeof the storage, since it differs between IPv4 and IPv6.
inline sockaddr_storage loopback(uint16_t port, bool v6, socklen_t& length) {
  sockaddr_storage storage{};
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    address->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

// Listens on loopback (port 0 picks one); port() tells which.
inline Socket listenLoopback(bool v6 = false, uint16_t port = 0) {
  Socket socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = 0;
  auto address = loopback(port, v6, length);
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(socket.fd(), 64) != 0) {
    // The local socket closes its descriptor on the way out, and the caller sees the failure
    // through valid().
    return Socket();
  }
  return socket;
}

// Asks the kernel for the bound address, which is the only way to learn the port after binding to
// port 0.
inline uint16_t portOf(const Socket& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A loopback port that nothing listens on right now.
inline uint16_t unusedPort() {
  // The temporary listener is closed once its port has been read. Nothing reserves the number
  // afterwards, so another process could take it before the test uses it.
  return portOf(listenLoopback());
}

// Connects with receive and send time-outs of `timeoutMs`; an invalid socket on failure.
inline Socket connectLoopback(uint16_t port, bool v6 = false, int timeoutMs = 3000) {
  Socket socket(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. On Linux
  // the send time-out also limits connect().
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  socklen_t length = 0;
  auto address = loopback(port, v6, length);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0) return Socket();
  return socket;
}

inline bool sendAll(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, where SIGPIPE would end the whole test process.
    const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Exactly `size` bytes, or what arrived before the end, an error or the time-out.
inline std::string receiveExactly(const Socket& socket, size_t size) {
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    // Never asks for more than is still missing, so bytes behind the wanted ones stay in the
    // socket for the next read.
    const ssize_t got = ::recv(socket.fd(), buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// Everything until the peer closes; nothing when the time-out came first.
inline std::optional<std::string> receiveUntilClosed(const Socket& socket) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (got == 0) return out;
    if (got < 0) {
      // A reset also means that the peer is gone, for example because it closed with unread input.
      // It counts as closed, and what arrived before is returned.
      if (errno == ECONNRESET) return out;
      return std::nullopt;  // time-out
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

// A tiny origin server: reads one request head and answers with a body naming the request line
// it saw, then closes. Serves until destroyed.
class OriginServer {
 public:
  explicit OriginServer(bool v6 = false) : listener_(listenLoopback(v6)) {
    // The port is stored before the thread starts, so port() never races with it.
    port_ = portOf(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  ~OriginServer() {
    // The flag comes first, so that the thread finds it set when the shutdown wakes it. The join
    // must finish before the members the thread uses are destroyed.
    stopping_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int served() const { return served_; }
  std::string lastHead() const {
    std::lock_guard lock(mutex_);
    return lastHead_;
  }

 private:
  // Handles one connection at a time, so a client that sends nothing holds up the next for up to
  // the 2 s receive limit. Such a client is still answered, with an empty request line, and
  // counted: served() counts connections, not valid requests.
  void serve() {
    while (!stopping_) {
      pollfd poll{listener_.fd(), POLLIN, 0};
      // Waits at most 100 ms per round, so the stop flag is noticed even when no connection
      // arrives.
      if (::poll(&poll, 1, 100) <= 0) continue;
      Socket client(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      timeval timeout{2, 0};
      ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string head;
      char buffer[4096];
      // Searches the whole buffer after each read, because the empty line that ends the head can
      // be split between two reads.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t got = ::recv(client.fd(), buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<size_t>(got));
      }
      {
        // Stored before the answer is sent, so a client that has its answer finds its own head in
        // lastHead().
        std::lock_guard lock(mutex_);
        lastHead_ = head;
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::string body = "origin saw: " + line + "\n";
      sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
      // Comes before the client socket closes at the end of the round, so whoever has read up to
      // that close is already counted.
      ++served_;
    }
  }

  Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  mutable std::mutex mutex_;
  std::string lastHead_;
  std::thread thread_;
};

// The SOCKS5 exchange up to the reply: greeting, then a CONNECT request. Returns the reply code,
// or -1 when the engine closed or stayed silent.
inline int socksConnect(const Socket& socket, const std::string& request) {
  // Version 5, one method offered, method 0 for no authentication. The length is given because the
  // last byte is zero.
  if (!sendAll(socket, std::string("\x05\x01\x00", 3))) return -1;
  if (receiveExactly(socket, 2) != std::string("\x05\x00", 2)) return -1;
  if (!sendAll(socket, request)) return -1;
  // Ten bytes is a reply with an IPv4 address: four header bytes, four of address, two of port.
  // Reading no further leaves data from the target for the caller.
  const std::string reply = receiveExactly(socket, 10);
  if (reply.size() != 10 || reply[0] != 5) return -1;
  // Goes through unsigned char so that a code above 127 can't turn negative and look like the -1
  // of a failed exchange.
  return static_cast<unsigned char>(reply[1]);
}

// High byte first, as the protocol wants it: port 443 is 0x01BB and becomes the bytes 01 and BB.
inline std::string portBytes(uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}
inline std::string socksIpv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return std::string("\x05\x01\x00\x01", 4) + static_cast<char>(a) + static_cast<char>(b) +
         static_cast<char>(c) + static_cast<char>(d) + portBytes(port);
}
// The name is preceded by a single length byte, 9 for "localhost", so it must not be longer than
// 255 bytes.
inline std::string socksDomain(const std::string& name, uint16_t port) {
  return std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name +
         portBytes(port);
}
inline std::string socksIpv6Loopback(uint16_t port) {
  // Sixteen zero bytes with the last set to 1 are the address ::1, which brings the request to 4 +
  // 16 + 2 = 22 bytes.
  std::string address(16, '\0');
  address[15] = 1;
  return std::string("\x05\x01\x00\x04", 4) + address + portBytes(port);
}

}  // namespace engine::test
