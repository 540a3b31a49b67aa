// The packet bridge: system packets go to the engine as framed datagrams on packetFd, and the
// engine's datagrams come back to the system in batches.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "PacketTunnelProvider.h"

namespace {

constexpr std::uint8_t kFamilyIPv4 = platform::kProtocolFamilyIPv4;
constexpr std::uint8_t kFamilyIPv6 = platform::kProtocolFamilyIPv6;
constexpr auto kBackoff = std::chrono::microseconds(500);
constexpr int kSendAttempts = 4;

// The pause between two attempts: until the engine side has room again, but never longer than
// kBackoff. Waking as soon as there is room keeps a momentarily full socket from costing a whole
// pause per packet; the bound keeps the packet flow's thread from ever blocking for long.
void waitForRoom(int fd) {
  pollfd watch{fd, POLLOUT, 0};
  const timespec timeout{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kBackoff).count()};
  if (::ppoll(&watch, 1, &timeout, nullptr) < 0) std::this_thread::sleep_for(kBackoff);
}

std::uint8_t familyFromVersion(const std::uint8_t* packet, std::size_t length) {
  return length > 0 && (packet[0] >> 4) == 6 ? kFamilyIPv6 : kFamilyIPv4;
}

}  // namespace

void PacketTunnelProvider::startPacketBridge() {
  if (packetBridgeStarted_.exchange(true)) return;
  const int fd = packetFd_.load();
  {
    vantorq::MutexLock lock(bridgeStatsLock_);
    bridgeToEngineBytes_ = 0;
    bridgeToHostBytes_ = 0;
  }
  if (!bridgeRecvBuf_.load()) {
    bridgeRecvBuf_.store(std::shared_ptr<std::uint8_t[]>(new std::uint8_t[bridgeRecvCap]));
  }
  auto source = platform::dispatch::ReadSource::create(fd, bridgeQueue_);
  source->setEventHandler([weak = weakSelf(), fd, watched = std::weak_ptr(source)] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->isRunning_.load()) {
      // The tunnel is stopping and nothing reads the waiting data any more: left armed, the
      // source would fire again at once until the stop cancels it. It stays quiet instead.
      if (auto stopping = watched.lock()) stopping->setEventHandler(nullptr);
      return;
    }
    self->drainEngineToPacketFlow(fd);
  });
  source->activate();
  bridgeReadSource_ = std::move(source);
  std::memset(writeFrameBuf_, 0, 3);
  readPacketsForEngine(fd);
}

void PacketTunnelProvider::readPacketsForEngine(int fd) {
  packetFlow().readPacketObjects([weak = weakSelf(), fd](std::vector<platform::Packet> batch) {
    auto self = weak.lock();
    if (!self || !self->isRunning_.load() || self->packetFd_.load() != fd) return;
    if (!batch.empty()) self->sendBatchToEngine(batch, fd);
    self->readPacketsForEngine(fd);
  });
}

void PacketTunnelProvider::sendBatchToEngine(const std::vector<platform::Packet>& batch, int fd) {
  std::uint64_t sentBytes = 0;
  for (const auto& packet : batch) {
    const std::size_t length = packet.data.size();
    if (length + 4 > sizeof writeFrameBuf_) continue;
    const std::int32_t given = packet.protocolFamily;
    writeFrameBuf_[3] = given == kFamilyIPv4 || given == kFamilyIPv6
                            ? static_cast<std::uint8_t>(given)
                            : familyFromVersion(packet.data.data(), length);
    if (length > 0) std::memcpy(writeFrameBuf_ + 4, packet.data.data(), length);
    // A full engine side is met with short waits, never by blocking: at most four attempts.
    for (int attempt = 1;; ++attempt) {
      const ssize_t sent = ::send(fd, writeFrameBuf_, length + 4, 0);
      if (sent >= 0) {
        if (static_cast<std::size_t>(sent) == length + 4) sentBytes += length;
        break;
      }
      if (errno != ENOBUFS && errno != EAGAIN) break;
      waitForRoom(fd);
      if (attempt == kSendAttempts) break;
    }
  }
  if (sentBytes > 0) {
    vantorq::MutexLock lock(bridgeStatsLock_);
    bridgeToEngineBytes_ += sentBytes;
  }
}

void PacketTunnelProvider::drainEngineToPacketFlow(int fd) {
  auto buffer = bridgeRecvBuf_.load();
  if (!isRunning_.load() || !buffer) return;
  std::uint8_t* data = buffer.get();
  std::vector<platform::Packet> packets;
  packets.reserve(bridgeMaxBatch);
  std::uint64_t totalBytes = 0;
  while (isRunning_.load() && packets.size() < bridgeMaxBatch) {
    const ssize_t received = ::recv(fd, data, bridgeRecvCap, MSG_DONTWAIT);
    if (received <= 0) break;
    std::size_t length = static_cast<std::size_t>(received);
    std::uint8_t family;
    if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 &&
        (data[3] == kFamilyIPv4 || data[3] == kFamilyIPv6)) {
      if (length == 4) continue;
      family = data[3] == kFamilyIPv6 ? kFamilyIPv6 : kFamilyIPv4;
      std::memmove(data, data + 4, length - 4);
      length -= 4;
    } else {
      family = familyFromVersion(data, length);
    }
    packets.push_back({platform::PacketBytes(data, length), family});
    totalBytes += length;
  }
  if (packets.empty()) return;
  packetFlow().writePacketObjects(std::move(packets));
  vantorq::MutexLock lock(bridgeStatsLock_);
  bridgeToHostBytes_ += totalBytes;
}

void PacketTunnelProvider::stopPacketBridge(int closingFd) {
  auto buffer = bridgeRecvBuf_.exchange(nullptr);
  if (auto source = std::move(bridgeReadSource_)) {
    source->setEventHandler(nullptr);
    // The buffer and the descriptor go only after a drain in progress has returned.
    source->setCancelHandler([buffer = std::move(buffer), closingFd]() mutable {
      buffer.reset();
      if (closingFd != -1) ::close(closingFd);
    });
    source->cancel();
  } else {
    buffer.reset();
    if (closingFd != -1) ::close(closingFd);
  }
  packetBridgeStarted_.store(false);
}
