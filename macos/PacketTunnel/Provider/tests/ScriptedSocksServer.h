// A SOCKS5 server on loopback that answers each step of the egress probe as a test scripts it
// and records what it was sent, one connection at a time on its own thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace provider_test {

// What the server answers at each step; no value closes the connection at that step instead.
struct SocksScript {
  std::optional<std::string> greetingReply = std::string("\x05\x00", 2);
  std::optional<std::string> connectReply =
      std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  std::optional<std::string> httpReply = std::string("HTTP/1.1 200 OK\r\n\r\n");
};

inline SocksScript answeringHttp(std::string reply = "HTTP/1.1 200 OK\r\n\r\n") {
  SocksScript script;
  script.httpReply = std::move(reply);
  return script;
}

inline SocksScript closingBeforeHttpAnswer() {
  SocksScript script;
  script.httpReply.reset();
  return script;
}

class ScriptedSocksServer {
 public:
  struct Exchange {
    std::string greeting;
    std::string request;  // the CONNECT request in full
    std::string target;   // its address as text: the name, or the dotted IPv4 address
    std::string http;     // the HTTP request up to its blank line
  };

  explicit ScriptedSocksServer(SocksScript script = {}) : script_(std::move(script)) {
    fd_ = engine::testing::listenLoopback(0);
    if (fd_ < 0) throw std::runtime_error("cannot listen on loopback");
    port_ = engine::testing::localPort(fd_);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptedSocksServer() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  ScriptedSocksServer(const ScriptedSocksServer&) = delete;
  ScriptedSocksServer& operator=(const ScriptedSocksServer&) = delete;

  int port() const { return port_; }

  // The script for every target, and one for a single target (its name or dotted address).
  void setScript(SocksScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  void setScriptFor(const std::string& target, SocksScript script) {
    std::lock_guard lock(mutex_);
    scriptsByTarget_[target] = std::move(script);
  }

  std::vector<Exchange> exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> result;
    for (const auto& exchange : exchanges()) result.push_back(exchange.target);
    return result;
  }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd listening{fd_, POLLIN, 0};
      if (::poll(&listening, 1, 20) <= 0) continue;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      engine::testing::LoopbackSocket client(fd);
      serve(client);
    }
  }

  void serve(engine::testing::LoopbackSocket& client) {
    Exchange exchange;
    auto record = [&] {
      std::lock_guard lock(mutex_);
      exchanges_.push_back(exchange);
    };
    SocksScript script = currentScript("");
    if (!read(client, 3, exchange.greeting) || !answer(client, script.greetingReply)) {
      return record();
    }
    std::string header;
    if (!read(client, 4, header)) return record();
    exchange.request = header;
    std::string rest;
    if (header[3] == 0x01) {
      if (!read(client, 6, rest)) return record();
      exchange.target =
          std::to_string(std::uint8_t(rest[0])) + "." + std::to_string(std::uint8_t(rest[1])) +
          "." + std::to_string(std::uint8_t(rest[2])) + "." + std::to_string(std::uint8_t(rest[3]));
    } else if (header[3] == 0x03) {
      std::string length;
      if (!read(client, 1, length) || !read(client, std::uint8_t(length[0]) + 2, rest)) {
        return record();
      }
      exchange.request += length;
      exchange.target = rest.substr(0, rest.size() - 2);
    } else {
      return record();
    }
    exchange.request += rest;
    script = currentScript(exchange.target);
    if (!answer(client, script.connectReply)) return record();
    char byte;
    while (exchange.http.find("\r\n\r\n") == std::string::npos &&
           client.receiveSome(&byte, 1, kStepLimit) == 1) {
      exchange.http += byte;
    }
    // Recorded before the answer, so a probe that has its answer finds its exchange recorded.
    record();
    answer(client, script.httpReply);
  }

  SocksScript currentScript(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto it = scriptsByTarget_.find(target);
    return it == scriptsByTarget_.end() ? script_ : it->second;
  }

  // Each step waits this long at most for the probe.
  static constexpr std::chrono::seconds kStepLimit{2};

  static bool read(engine::testing::LoopbackSocket& client, std::size_t count, std::string& into) {
    std::string bytes(count, '\0');
    if (!client.receiveExactly(bytes.data(), count, kStepLimit)) return false;
    into = bytes;
    return true;
  }

  static bool answer(engine::testing::LoopbackSocket& client,
                     const std::optional<std::string>& reply) {
    return reply && client.sendAll(*reply, kStepLimit);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  SocksScript script_;                                  // guarded by mutex_
  std::map<std::string, SocksScript> scriptsByTarget_;  // guarded by mutex_
  std::vector<Exchange> exchanges_;                     // guarded by mutex_
  std::thread thread_;
};

}  // namespace provider_test
