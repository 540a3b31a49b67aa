// Helpers for the engine's tests, the provider's tests that run the engine, and the throughput
// benchmark: child processes that are always reaped, loopback ports and sockets with deadlines,
// clients of the engine's SOCKS and HTTP inbounds, small origin servers, a test certificate
// authority, and v2ray and engine configurations. Temporary directories, scoped environment
// variables and the counts of descriptors and threads come from the platform's testing library
// (included here). Helpers that drive an engine event loop are in event_loop.h.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/testing/process_resources.h"
#include "platform/testing/test_environment.h"

namespace engine::testing {

void writeFile(const std::filesystem::path& path, const std::string& content);
// The whole file (a log, a program's output); empty when it cannot be read.
std::string fileText(const std::filesystem::path& path);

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

// A port on 127.0.0.1 (or ::1) that was free a moment ago (bound to port 0 and read back).
uint16_t freeLoopbackPort(bool v6 = false);
// `count` such ports, all different: for processes started together, before either has bound
// its own (one at a time, the second could be the first again).
std::vector<uint16_t> freeLoopbackPorts(size_t count, bool v6 = false);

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

// A TCP socket on loopback that closes itself, with a deadline for every operation below.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int fd = -1) : fd_(fd) {}
  // Connects to 127.0.0.1 without blocking the caller past `limit`; the socket is non-blocking.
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
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_;
};

// SOCKS5 without authentication: CONNECT to host:port through the proxy on `socket`.
bool socks5Connect(LoopbackSocket& socket, const std::string& host, uint16_t port,
                   std::chrono::milliseconds limit);

// A listening socket on 127.0.0.1 or ::1 (port 0 = any); -1 on failure.
int listenLoopback(uint16_t port = 0, bool v6 = false);
uint16_t localPort(int fd);

// --- Clients of the engine's inbounds ----------------------------------------------------------
// These work on blocking sockets whose reads and writes time out (connectLoopback below), so a
// test written as a plain sequence of calls never hangs.

using Socket = LoopbackSocket;

// The loopback address with `port`, IPv4 or IPv6; `length` is set to the address's size.
sockaddr_storage loopbackAddress(uint16_t port, bool v6, socklen_t& length);

// A listening Socket on loopback (port 0 picks one; localPort(socket.fd()) tells which).
Socket listeningSocket(bool v6 = false, uint16_t port = 0);

// Connects with receive and send time-outs of `timeoutMs`; an invalid socket on failure.
Socket connectLoopback(uint16_t port, bool v6 = false, int timeoutMs = 3000);

bool sendAll(const Socket& socket, std::string_view bytes);
// Exactly `size` bytes, or what arrived before the end, an error or the time-out.
std::string receiveExactly(const Socket& socket, size_t size);
// Everything until the peer closes (or resets); nothing when the time-out came first.
std::optional<std::string> receiveUntilClosed(const Socket& socket);

// The SOCKS5 exchange up to the reply: greeting, then `request` (a CONNECT request as the
// socks* helpers below write it). The reply code, or -1 when the engine closed or stayed silent.
int socksConnect(const Socket& socket, const std::string& request);
std::string socksIpv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port);
std::string socksDomain(const std::string& name, uint16_t port);
std::string socksIpv6Loopback(uint16_t port);

}  // namespace engine::testing

#include <atomic>
#include <mutex>
#include <thread>

namespace engine::testing {

// An HTTP/1.1 server on 127.0.0.1 that answers every request with `body`, one connection at a
// time, on its own thread; stopped and joined on destruction.
class HttpBodyServer {
 public:
  // With `answerAfter`, each answer waits that long after its request arrived (a slow site).
  explicit HttpBodyServer(std::string body,
                          std::chrono::milliseconds answerAfter = std::chrono::milliseconds(0));
  ~HttpBodyServer();
  HttpBodyServer(const HttpBodyServer&) = delete;
  HttpBodyServer& operator=(const HttpBodyServer&) = delete;
  uint16_t port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  void run();
  std::string body_;
  std::chrono::milliseconds answerAfter_;
  int listenFd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The body of a "HTTP/1.1 200" response with a Content-Length that matches; nothing otherwise.
std::optional<std::string> httpBody(const std::string& response);

// A tiny origin server on loopback: reads one request head and answers with a body naming the
// request line it saw, then closes. Serves on its own thread until destroyed.
class OriginServer {
 public:
  explicit OriginServer(bool v6 = false);
  ~OriginServer();
  OriginServer(const OriginServer&) = delete;
  OriginServer& operator=(const OriginServer&) = delete;
  uint16_t port() const { return port_; }
  int served() const { return served_; }
  std::string lastHead() const;

 private:
  void serve();

  Socket listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  mutable std::mutex mutex_;
  std::string lastHead_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace engine::testing

namespace engine::testing {

// An engine document in the shape the configuration builder writes: a loopback SOCKS inbound
// "socks-in" and a VLESS outbound "proxy" to 127.0.0.1:vlessPort. With `tlsServerName`, TLS
// with that name; network "tcp" or "ws" (path `wsPath`, Host header `tlsServerName` or none).
std::string engineSocksToVlessConfig(uint16_t socksPort, uint16_t vlessPort,
                                     const std::string& uuid, const std::string& network,
                                     const std::string& wsPath, const std::string& tlsServerName);

}  // namespace engine::testing
