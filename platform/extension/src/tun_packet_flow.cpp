#include "platform/extension/tun_packet_flow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dispatch.h"
#include "thread_annotations.h"

namespace platform::extension {

using Tunnel = std::shared_ptr<ipc::Descriptor>;

struct TunPacketFlow::State : std::enable_shared_from_this<State> {
  // The descriptor is shared by the read source's handlers and writes in progress, so it closes
  // only once none of them can still use it.
  void watchLocked() REQUIRES(mutex);
  void stopWatchingLocked() REQUIRES(mutex);
  void releaseLocked() REQUIRES(mutex);
  void drain(const Tunnel& watched);  // delivery queue

  const std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::create(
      "com.vantorq.platform.packetflow", dispatch::QualityOfService::utility);

  vantorq::Mutex mutex;
  Tunnel tunnel GUARDED_BY(mutex);
  std::shared_ptr<dispatch::ReadSource> source GUARDED_BY(mutex);
  ReadHandler waiting GUARDED_BY(mutex);
  bool watching GUARDED_BY(mutex) = false;  // the source has the drain as its event handler
  bool ended GUARDED_BY(mutex) = false;     // the descriptor reported its end or an error

  std::unique_ptr<std::uint8_t[]> staging;  // delivery queue only
};

void TunPacketFlow::State::watchLocked() {
  if (!source || !waiting || watching || ended) return;
  watching = true;
  source->setEventHandler([weak = weak_from_this(), watched = tunnel] {
    if (auto self = weak.lock()) self->drain(watched);
  });
}

void TunPacketFlow::State::stopWatchingLocked() {
  watching = false;
  // Without a handler the source stays quiet even while data waits; setting one arms it again.
  if (source) source->setEventHandler(nullptr);
}

void TunPacketFlow::State::releaseLocked() {
  if (source) {
    source->setEventHandler(nullptr);
    // The source lets go of the descriptor before its cancel handler runs and is destroyed.
    source->setCancelHandler([keep = tunnel]() mutable { keep.reset(); });
    source->cancel();
  }
  source = nullptr;
  tunnel = nullptr;
  watching = false;
  ended = false;
}

void TunPacketFlow::State::drain(const Tunnel& watched) {
  ReadHandler handler;
  {
    vantorq::MutexLock lock(mutex);
    if (tunnel != watched) return;  // replaced meanwhile; its source is being cancelled
    handler = std::move(waiting);
    waiting = nullptr;
    if (!handler) {
      stopWatchingLocked();
      return;
    }
  }
  // Packets are read one after another into the staging area, then copied into one block that
  // the batch's packets share: one allocation per batch, however many packets it holds.
  if (!staging) staging = std::make_unique<std::uint8_t[]>(kStagingBytes);
  std::size_t lengths[kMaxBatch];
  std::size_t count = 0;
  std::size_t used = 0;
  bool finished = false;
  while (count < kMaxBatch && kStagingBytes - used >= kMaxPacketBytes) {
    const ssize_t length = ::read(watched->get(), staging.get() + used, kMaxPacketBytes);
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (length <= 0) {
      finished = true;
      break;
    }
    lengths[count++] = static_cast<std::size_t>(length);
    used += static_cast<std::size_t>(length);
  }
  std::vector<Packet> batch;
  if (count > 0) {
    std::shared_ptr<std::uint8_t[]> block = std::make_shared_for_overwrite<std::uint8_t[]>(used);
    std::memcpy(block.get(), staging.get(), used);
    batch.reserve(count);
    const std::uint8_t* at = block.get();
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back({PacketBytes(block, at, lengths[i]), familyOf(at, lengths[i])});
      at += lengths[i];
    }
  }
  if (batch.empty()) {
    vantorq::MutexLock lock(mutex);
    if (!waiting) waiting = std::move(handler);  // a newer request wins
    if (finished && tunnel == watched) {
      ended = true;
      stopWatchingLocked();
    }
    return;
  }
  handler(std::move(batch));
}

TunPacketFlow::TunPacketFlow() : state_(std::make_shared<State>()) {}

TunPacketFlow::~TunPacketFlow() {
  vantorq::MutexLock lock(state_->mutex);
  state_->releaseLocked();
  state_->waiting = nullptr;
}

void TunPacketFlow::attach(ipc::Descriptor tunnel) {
  if (!tunnel) return;
  const int fd = tunnel.get();
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto shared = std::make_shared<ipc::Descriptor>(std::move(tunnel));
  auto source = dispatch::ReadSource::create(fd, state_->queue);
  source->activate();
  vantorq::MutexLock lock(state_->mutex);
  state_->releaseLocked();
  state_->tunnel = std::move(shared);
  state_->source = std::move(source);
  state_->watchLocked();
}

void TunPacketFlow::detach() {
  {
    vantorq::MutexLock lock(state_->mutex);
    state_->releaseLocked();
  }
  // The source's cancellation runs on the delivery queue; once it has, the descriptor is closed
  // (unless a write still uses it, which closes it as it returns).
  state_->queue->sync([] {});
}

bool TunPacketFlow::isAttached() const {
  vantorq::MutexLock lock(state_->mutex);
  return state_->tunnel != nullptr;
}

void TunPacketFlow::readPacketObjects(ReadHandler handler) {
  vantorq::MutexLock lock(state_->mutex);
  state_->waiting = std::move(handler);
  state_->watchLocked();
}

void TunPacketFlow::writePacketObjects(std::vector<Packet> packets) {
  Tunnel tunnel;
  {
    vantorq::MutexLock lock(state_->mutex);
    tunnel = state_->tunnel;
  }
  if (!tunnel) return;  // idle: nowhere to go
  for (const auto& packet : packets) {
    if (packet.data.empty()) continue;
    // A full device drops the packet, as a network may; the flow never blocks its caller.
    while (::write(tunnel->get(), packet.data.data(), packet.data.size()) < 0 && errno == EINTR) {
    }
  }
}

std::int32_t TunPacketFlow::familyOf(const std::uint8_t* bytes, std::size_t length) {
  if (length == 0) return 0;
  switch (bytes[0] >> 4) {
    case 4:
      return kProtocolFamilyIPv4;
    case 6:
      return kProtocolFamilyIPv6;
    default:
      return 0;
  }
}

}  // namespace platform::extension
