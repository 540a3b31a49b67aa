// Helpers for the transport tests and the throughput benchmark: temporary directories, child
// processes that are always reaped, loopback ports, a test certificate authority, v2ray
// configurations and small blocking loopback sockets with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& content);

// A child process, terminated (SIGTERM, then SIGKILL after a grace period) and reaped on
// destruction. `environment` entries ("NAME=value") are added to the current environment.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::filesystem::path& outputFile);
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();  // reaps the child if it has exited
  void stop();

 private:
  pid_t pid_ = -1;
};

// Runs a program to completion (bounded by `limit`, then killed); its exit status, or -1.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& outputFile,
               std::chrono::seconds limit = std::chrono::seconds(30));

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and read back).
uint16_t freeLoopbackPort();

// Polls until something accepts TCP connections on 127.0.0.1:port, or the deadline passes.
bool waitForPort(uint16_t port, std::chrono::milliseconds limit, ChildProcess* process = nullptr);

// A certificate authority and a server certificate for `serverName` and 127.0.0.1, made with
// the openssl command into `dir`: ca.pem, server.pem, server.key. Also other-ca.pem, an
// authority that signed nothing here. False when openssl failed.
bool makeTestPki(const std::filesystem::path& dir, const std::string& serverName);

// The v2ray server configuration for a VLESS inbound on 127.0.0.1:port with a freedom outbound.
// network "tcp" or "ws"; with `certificateDir`, TLS with server.pem/server.key from it.
std::string v2rayServerConfig(uint16_t port, const std::string& uuid, const std::string& network,
                              const std::string& wsPath,
                              const std::optional<std::filesystem::path>& certificateDir);

// A blocking TCP socket to 127.0.0.1 with a deadline for every operation.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int fd = -1) : fd_(fd) {}
  static std::optional<LoopbackSocket> connect(uint16_t port, std::chrono::milliseconds limit);
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;

  bool sendAll(const void* data, size_t size, std::chrono::milliseconds limit);
  bool sendAll(const std::string& text, std::chrono::milliseconds limit) {
    return sendAll(text.data(), text.size(), limit);
  }
  // Bytes read (0 at end of stream), or -1 on error or time-out.
  long receiveSome(void* data, size_t size, std::chrono::milliseconds limit);
  bool receiveExactly(void* data, size_t size, std::chrono::milliseconds limit);
  // Everything until the peer closes, bounded by `maxBytes`; nothing on error or time-out.
  std::optional<std::string> receiveAll(size_t maxBytes, std::chrono::milliseconds limit);
  void shutdownSend();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// SOCKS5 without authentication: CONNECT to host:port through the proxy on `socket`.
bool socks5Connect(LoopbackSocket& socket, const std::string& host, uint16_t port,
                   std::chrono::milliseconds limit);

// A listening socket on 127.0.0.1 (port 0 = any); -1 on failure.
int listenLoopback(uint16_t port = 0);
uint16_t localPort(int fd);

}  // namespace engine::testing

#include <atomic>
#include <thread>

namespace engine::testing {

// An HTTP/1.1 server on 127.0.0.1 that answers every request with `body`, one connection at a
// time, on its own thread; stopped and joined on destruction.
class HttpBodyServer {
 public:
  explicit HttpBodyServer(std::string body);
  ~HttpBodyServer();
  HttpBodyServer(const HttpBodyServer&) = delete;
  HttpBodyServer& operator=(const HttpBodyServer&) = delete;
  uint16_t port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  void run();
  std::string body_;
  int listenFd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The body of a "HTTP/1.1 200" response with a Content-Length that matches; nothing otherwise.
std::optional<std::string> httpBody(const std::string& response);

}  // namespace engine::testing

namespace engine::testing {

// An engine document in the shape the configuration builder writes: a loopback SOCKS inbound
// "socks-in" and a VLESS outbound "proxy" to 127.0.0.1:vlessPort. With `tlsServerName`, TLS
// with that name; network "tcp" or "ws" (path `wsPath`, Host header `tlsServerName` or none).
std::string engineSocksToVlessConfig(uint16_t socksPort, uint16_t vlessPort,
                                     const std::string& uuid, const std::string& network,
                                     const std::string& wsPath, const std::string& tlsServerName);

}  // namespace engine::testing
