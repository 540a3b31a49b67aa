// Replacing the engine under a running tunnel, and proving that traffic leaves through it: a
// SOCKS5 CONNECT to a public web target through the engine's loopback health-check inbound,
// followed by an HTTP request whose answer must begin with "HTTP/".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "PacketTunnelProvider.h"
#include "TunnelFailure.h"
#include "engine_library.h"
#include "platform/product_settings.h"

namespace {

using platform::dispatch::Queue;

void pause(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The SOCKS5 address of an IPv4 target: one byte per dot-separated part, 0 for a part that is not
// a number from 0 to 255. Exactly four bytes, as the address type requires, whatever the text.
std::vector<std::uint8_t> ipv4AddressBytes(const std::string& host) {
  std::vector<std::uint8_t> bytes;
  std::size_t start = 0;
  while (bytes.size() < 4) {
    const std::size_t end = std::min(host.find('.', start), host.size());
    const std::string part = start <= host.size() ? host.substr(start, end - start) : "";
    int value = part.empty() ? -1 : 0;
    for (char c : part) {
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

std::optional<std::string> PacketTunnelProvider::runningTunnelVlessUri() const {
  auto uri = activeVlessUri();
  if (!isRunning_.load() || engineFd_.load() == -1 || !uri || uri->empty()) return std::nullopt;
  return uri;
}

void PacketTunnelProvider::recordEngineRelaunch(double at) {
  if (nwPathQueue_->isCurrent()) {
    lastEnginePathRelaunchAt_.store(at);
    return;
  }
  nwPathQueue_->async([weak = weakSelf(), at] {
    if (auto self = weak.lock()) self->lastEnginePathRelaunchAt_.store(at);
  });
}

std::string PacketTunnelProvider::relaunchReason(std::string_view cause, double seconds) {
  return std::string(cause) + std::to_string(static_cast<long long>(std::trunc(seconds))) + "s";
}

bool PacketTunnelProvider::relaunchXray(const std::string& vlessUri) {
  // A stopped tunnel has no descriptor to hand over; starting an engine then would leave it
  // running behind the stop.
  if (engineFd_.load() == -1) return false;
  auto config = buildXrayConfig(vlessUri);
  if (!config) return false;
  if (xrayStarted_.exchange(false)) XrayStop();
  pause(timing_.relaunchPauseSeconds);
  if (launchXray(*config, engineFd_.load())) {
    xrayStarted_.store(false);
    return false;
  }
  xrayStarted_.store(true);
  setActiveVlessUri(vlessUri);
  return true;
}

void PacketTunnelProvider::performEngineRelaunch(const std::string& vlessUri,
                                                 const std::string& reason) {
  const bool ok = relaunchXray(vlessUri);
  nwPathQueue_->async([weak = weakSelf(), ok, reason] {
    auto self = weak.lock();
    if (!self) return;
    if (ok) {
      self->recordEngineRelaunch(self->clock_->now());
      vpnTunnelLog().notice("engine restarted after %{public}s", reason);
      return;
    }
    vpnTunnelLog().error("engine restart failed (%{public}s) — retry once in 2s", reason);
    self->nwPathQueue_->asyncAfter(self->timing_.relaunchRetryDelaySeconds, [weak, reason] {
      if (auto provider = weak.lock()) provider->retryEngineRelaunch(reason);
    });
  });
}

void PacketTunnelProvider::retryEngineRelaunch(const std::string& reason) {
  const auto uri = activeVlessUri();
  if (!isRunning_.load() || !uri || uri->empty()) return;
  engineQueue_->async([weak = weakSelf(), uri = *uri, reason] {
    auto self = weak.lock();
    // A stop that got in first has already taken the engine down; nothing is left to recover.
    if (!self || !self->isRunning_.load()) return;
    if (self->relaunchXray(uri)) {
      self->recordEngineRelaunch(self->clock_->now());
      return;
    }
    vpnTunnelLog().error("engine restart failed after retry (%{public}s)", reason);
    Queue::main()->async([weak] {
      if (auto provider = weak.lock()) {
        provider->cancelTunnelWithError(
            TunnelFailure::engineStartFailed("xray", "Не удалось восстановиться после смены сети"));
      }
    });
  });
}

bool PacketTunnelProvider::sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // No SIGPIPE: a peer that has gone away is a failed send, not the end of the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> PacketTunnelProvider::receiveExactly(int fd, int count) {
  if (count <= 0) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  std::size_t received = 0;
  while (received < bytes.size()) {
    const ssize_t n = ::recv(fd, bytes.data() + received, bytes.size() - received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    received += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::string> PacketTunnelProvider::runSocksHTTPProbe(int socksPort,
                                                                   const std::string& host,
                                                                   bool isDomain) const {
  ProbeSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return "socket errno=" + std::to_string(errno);
  const int fd = socket.fd();

  const double timeout = timing_.probeSocketTimeoutSeconds;
  timeval limit{};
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

  if (!sendAll(fd, {0x05, 0x01, 0x00})) return "SOCKS5 handshake failed";
  auto method = receiveExactly(fd, 2);
  if (!method || (*method)[0] != 0x05 || (*method)[1] != 0x00) return "SOCKS5 handshake failed";

  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00};
  if (isDomain) {
    const std::size_t length = std::min<std::size_t>(host.size(), 255);
    request.push_back(0x03);
    request.push_back(static_cast<std::uint8_t>(length));
    request.insert(request.end(), host.begin(), host.begin() + static_cast<long>(length));
  } else {
    request.push_back(0x01);
    const auto parts = ipv4AddressBytes(host);
    request.insert(request.end(), parts.begin(), parts.end());
  }
  request.push_back(0x00);
  request.push_back(0x50);
  if (!sendAll(fd, request)) return "SOCKS5 CONNECT response missing";

  auto reply = receiveExactly(fd, 4);
  if (!reply || (*reply)[0] != 0x05) return "SOCKS5 CONNECT response missing";
  if ((*reply)[1] != 0x00) {
    return "SOCKS5 CONNECT rejected (code=" + std::to_string((*reply)[1]) + ")";
  }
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

  const std::string hostHeader =
      isDomain ? host : platform::productSettings().egressProbeResolverHostName;
  if (!sendAll(fd, bytesOf("HEAD / HTTP/1.1\r\nHost: " + hostHeader +
                           "\r\nConnection: close\r\n\r\n"))) {
    return "HTTP probe send failed";
  }
  auto answer = receiveExactly(fd, 5);
  if (!answer || *answer != bytesOf("HTTP/")) return "HTTP response through XHTTP missing";
  return std::nullopt;
}

std::vector<PacketTunnelProvider::EgressProbeTarget> PacketTunnelProvider::egressProbeTargets() {
  const auto settings = platform::productSettings();
  std::vector<EgressProbeTarget> targets;
  for (const auto& name : settings.egressProbeHostNames) targets.push_back({name, true});
  targets.push_back({settings.egressProbeResolverAddress, false});
  return targets;
}

bool PacketTunnelProvider::verifyEgress(double seconds) {
  const auto targets = egressProbeTargets();
  const double deadline = clock_->now() + seconds;
  // Measured on the monotonic clock too, so a wall clock set back meanwhile cannot stretch the
  // check (and with it the engine queue's wait).
  const auto steadyDeadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
  auto beforeDeadline = [&] {
    return clock_->now() < deadline && std::chrono::steady_clock::now() < steadyDeadline;
  };
  while (beforeDeadline()) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (i > 0 && !beforeDeadline()) break;
      if (!isRunning_.load()) return false;
      if (!runSocksHTTPProbe(healthSocksPort_.load(), targets[i].host, targets[i].isDomain)) {
        return true;
      }
    }
    pause(timing_.egressPassPauseSeconds);
  }
  return false;
}
