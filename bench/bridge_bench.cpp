// Moves 1,420-byte IPv4 packets through the provider's packet bridge in both directions, with a
// peer on the engine end of its socket pair, and the same frames over a bare datagram socket pair
// with plain send and receive loops. Counts only what arrived: a datagram the bridge dropped is
// not moved. Also counts heap allocations on the system-to-engine path (the test-double flow's
// packets are made before the count starts).
// Run by hand: bridge_bench [packets]. The last line holds both ratios bridge/raw.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "PacketTunnelProvider.h"
#include "platform/testing/scripted_path_monitor.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

void* allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

// The bench drives the bridge on its own pair, as the tests do.
struct PacketTunnelProviderTestAccess {
  static void adopt(PacketTunnelProvider& provider, int packetFd) {
    provider.packetFd_.store(packetFd);
    provider.isRunning_.store(true);
  }
  // As the engine launch does it: on engineQueue.
  static void startPacketBridge(PacketTunnelProvider& provider) {
    provider.engineQueue_->sync([&provider] { provider.startPacketBridge(); });
  }
  // Waits for what the bridge queue already holds (the cancel handler that closes the bridge end).
  static void drainBridgeQueue(PacketTunnelProvider& provider) {
    provider.bridgeQueue_->sync([] {});
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using platform::Packet;

constexpr std::size_t kPacketBytes = 1420;
constexpr std::size_t kFrameBytes = kPacketBytes + 4;
constexpr std::size_t kBatch = 16;
constexpr auto kQuiet = std::chrono::milliseconds(300);

// A packet flow that hands over batches made beforehand and counts what is written to it.
class BenchFlow final : public platform::PacketFlow {
 public:
  BenchFlow() : thread_([this] { deliveryLoop(); }) {}
  ~BenchFlow() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
  }

  void readPacketObjects(ReadHandler handler) override {
    std::lock_guard lock(mutex_);
    pending_ = std::move(handler);
    // Asked from inside a delivery (the usual case) the loop looks again by itself; waking the
    // waiters here would charge the harness's wake-ups to the bridge.
    if (std::this_thread::get_id() != thread_.get_id()) work_.notify_one();
  }
  void writePacketObjects(std::vector<Packet> packets) override {
    std::lock_guard lock(mutex_);
    written_ += packets.size();
    // Only the waiter's target wakes it, so that the waiting costs the bridge nothing.
    if (written_ == target_) changed_.notify_all();
  }

  void deliver(std::deque<std::vector<Packet>> batches) {
    std::lock_guard lock(mutex_);
    script_ = std::move(batches);
    work_.notify_one();
  }
  void waitUntilDelivered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return script_.empty() && !delivering_; });
  }
  std::uint64_t written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Waits until `count` packets in all were written, or the deadline; how many were.
  std::uint64_t waitForWritten(std::uint64_t count, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    target_ = count;
    changed_.wait_until(lock, deadline, [&] { return written_ >= count; });
    return written_;
  }

 private:
  void deliveryLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || (pending_ && !script_.empty()); });
      if (stopping_) return;
      ReadHandler handler = std::move(pending_);
      pending_ = nullptr;
      std::vector<Packet> batch = std::move(script_.front());
      script_.pop_front();
      delivering_ = true;
      lock.unlock();
      handler(std::move(batch));
      handler = nullptr;
      lock.lock();
      delivering_ = false;
      if (script_.empty()) changed_.notify_all();  // only the end of the script wakes waiters
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;         // waiters: the script delivered, packets written
  std::condition_variable work_;            // the delivery thread: a batch and a read request
  bool stopping_ = false;                   // guarded by mutex_
  ReadHandler pending_;                     // guarded by mutex_
  std::deque<std::vector<Packet>> script_;  // guarded by mutex_
  bool delivering_ = false;                 // guarded by mutex_
  std::uint64_t written_ = 0;               // guarded by mutex_
  std::uint64_t target_ = 0;                // guarded by mutex_
  std::thread thread_;
};

class BenchHost final : public platform::TunnelHost {
 public:
  std::shared_ptr<const platform::VpnProtocol> protocolConfiguration() const override {
    return nullptr;
  }
  void setTunnelNetworkSettings(std::optional<platform::TunnelNetworkSettings>,
                                SettingsCompletion completion) override {
    completion(std::nullopt);
  }
  platform::PacketFlow& packetFlow() override { return flow; }
  void cancelTunnelWithError(std::optional<platform::Error>) override {}
  std::shared_ptr<platform::PathMonitor> makePathMonitor() override {
    return std::make_shared<platform::testing::ScriptedPathMonitor>();
  }

  BenchFlow flow;
};

// A pair as the provider makes it: 22720-byte buffers; the first end stays blocking.
std::pair<int, int> makePair(bool secondNonBlocking) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  for (int fd : pair) {
    const int size = PacketTunnelProvider::kSocketBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (secondNonBlocking) ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  return {pair[0], pair[1]};
}

std::vector<std::uint8_t> packetBytes(std::size_t index) {
  std::vector<std::uint8_t> bytes(kPacketBytes, static_cast<std::uint8_t>(index));
  bytes[0] = 0x45;
  return bytes;
}

std::deque<std::vector<Packet>> makeBatches(std::size_t packets) {
  std::deque<std::vector<Packet>> batches;
  for (std::size_t i = 0; i < packets; i += kBatch) {
    std::vector<Packet> batch;
    for (std::size_t j = i; j < std::min(packets, i + kBatch); ++j)
      batch.push_back({packetBytes(j), 2});
    batches.push_back(std::move(batch));
  }
  return batches;
}

// Receives on fd until it has been quiet for kQuiet after `senderDone`; the count and the time of
// the last datagram.
struct Received {
  std::uint64_t count = 0;
  Clock::time_point last;
};
Received sink(int fd, const std::atomic<bool>& senderDone) {
  Received result;
  std::uint8_t buffer[4096];  // on the stack: the sink must not show up in allocation counts
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(kQuiet.count()));
    if (ready <= 0) {
      if (senderDone.load()) return result;
      continue;
    }
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      ++result.count;
      result.last = Clock::now();
    }
  }
}

double perSecond(std::uint64_t count, Clock::duration elapsed) {
  return static_cast<double>(count) / std::chrono::duration<double>(elapsed).count();
}

struct Outcome {
  double perSecond;
  std::uint64_t moved;
};

// System to engine, raw: the frames written with one plain send each on a blocking socket.
Outcome rawToEngine(const std::deque<std::vector<Packet>>& batches, std::size_t packets) {
  auto [receiver, sender] = makePair(false);
  std::atomic<bool> done{false};
  auto received = std::async(std::launch::async, [&, fd = receiver] { return sink(fd, done); });
  std::vector<std::uint8_t> frame(kFrameBytes, 0);
  const auto start = Clock::now();
  for (const auto& batch : batches) {
    for (const auto& packet : batch) {
      frame[3] = 2;
      std::memcpy(frame.data() + 4, packet.data.data(), packet.data.size());
      ::send(sender, frame.data(), packet.data.size() + 4, 0);
    }
  }
  done.store(true);
  const auto result = received.get();
  ::close(sender);
  ::close(receiver);
  if (result.count != packets)
    std::printf("raw system->engine lost %llu\n",
                static_cast<unsigned long long>(packets - result.count));
  return {perSecond(result.count, result.last - start), result.count};
}

// Engine to system, raw: plain blocking send and receive loops.
Outcome rawToSystem(std::size_t packets) {
  auto [sender, receiver] = makePair(false);
  std::vector<std::uint8_t> frame(kFrameBytes, 0x45);
  frame[0] = frame[1] = frame[2] = 0;
  frame[3] = 2;
  const auto start = Clock::now();
  std::thread peer([&, fd = sender] {
    for (std::size_t i = 0; i < packets; ++i) ::send(fd, frame.data(), frame.size(), 0);
  });
  std::vector<std::uint8_t> buffer(PacketTunnelProvider::bridgeRecvCap);
  std::uint64_t count = 0;
  while (count<packets&& ::recv(receiver, buffer.data(), buffer.size(), 0)> 0) ++count;
  const auto elapsed = Clock::now() - start;
  peer.join();
  ::close(sender);
  ::close(receiver);
  return {perSecond(count, elapsed), count};
}

class BridgeRun {
 public:
  BridgeRun() : host_(std::make_shared<BenchHost>()) {
    provider_ = PacketTunnelProvider::create(host_);
    auto [engineEnd, bridgeEnd] = makePair(true);
    engineEnd_ = engineEnd;
    PacketTunnelProviderTestAccess::adopt(*provider_, bridgeEnd);
    PacketTunnelProviderTestAccess::startPacketBridge(*provider_);
  }
  ~BridgeRun() {
    std::promise<void> stopped;
    provider_->stopTunnel(platform::StopReason::userInitiated, [&] { stopped.set_value(); });
    stopped.get_future().wait();
    PacketTunnelProviderTestAccess::drainBridgeQueue(*provider_);
    ::close(engineEnd_);
  }

  // System to engine: the flow hands over the batches; a sink on the engine end counts.
  Outcome toEngine(std::deque<std::vector<Packet>> batches, std::size_t packets,
                   double& allocationsPerPacket) {
    std::atomic<bool> done{false};
    auto received = std::async(std::launch::async, [&] { return sink(engineEnd_, done); });
    allocations.store(0);
    counting.store(true);
    const auto start = Clock::now();
    host_->flow.deliver(std::move(batches));
    host_->flow.waitUntilDelivered();
    counting.store(false);
    done.store(true);
    const auto result = received.get();
    allocationsPerPacket = static_cast<double>(allocations.load()) / static_cast<double>(packets);
    if (result.count != packets)
      std::printf("bridge system->engine dropped %llu\n",
                  static_cast<unsigned long long>(packets - result.count));
    return {perSecond(result.count, result.last - start), result.count};
  }

  // Engine to system: a peer sends on the engine end; the flow counts what the bridge writes.
  Outcome toSystem(std::size_t packets) {
    std::vector<std::uint8_t> frame(kFrameBytes, 0x45);
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = 2;
    const std::uint64_t before = host_->flow.written();
    const auto start = Clock::now();
    std::thread peer([&] {
      for (std::size_t i = 0; i < packets; ++i) ::send(engineEnd_, frame.data(), frame.size(), 0);
    });
    const std::uint64_t moved =
        host_->flow.waitForWritten(before + packets, start + std::chrono::seconds(60)) - before;
    const auto elapsed = Clock::now() - start;
    peer.join();
    return {perSecond(moved, elapsed), moved};
  }

 private:
  std::shared_ptr<BenchHost> host_;
  std::shared_ptr<PacketTunnelProvider> provider_;
  int engineEnd_ = -1;
};

}  // namespace

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int main(int argc, char** argv) {
  const std::size_t packets = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  // Rounds alternate raw and bridge so that both meet the same moments of a shared, noisy
  // machine; the medians are compared.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::printf("%zu packets of %zu bytes each way, median of %d interleaved rounds\n", packets,
              kPacketBytes, rounds);

  std::vector<double> rawUp, rawDown, bridgeUp, bridgeDown;
  double allocationsPerPacket = 0;
  std::uint64_t lost = 0;
  for (int round = 0; round < rounds; ++round) {
    const Outcome up = rawToEngine(makeBatches(packets), packets);
    const Outcome down = rawToSystem(packets);
    rawUp.push_back(up.perSecond);
    rawDown.push_back(down.perSecond);
    BridgeRun run;
    const Outcome bridgedUp = run.toEngine(makeBatches(packets), packets, allocationsPerPacket);
    const Outcome bridgedDown = run.toSystem(packets);
    bridgeUp.push_back(bridgedUp.perSecond);
    bridgeDown.push_back(bridgedDown.perSecond);
    lost += (packets - bridgedUp.moved) + (packets - bridgedDown.moved);
  }

  std::printf("system->engine raw    %10.0f packets/s\n", median(rawUp));
  std::printf("system->engine bridge %10.0f packets/s\n", median(bridgeUp));
  std::printf("engine->system raw    %10.0f packets/s\n", median(rawDown));
  std::printf("engine->system bridge %10.0f packets/s\n", median(bridgeDown));
  std::printf("bridge packets not delivered in all rounds: %llu\n",
              static_cast<unsigned long long>(lost));
  std::printf("system->engine heap allocations per packet: %.4f (per batch of %zu: %.2f)\n",
              allocationsPerPacket, kBatch, allocationsPerPacket * kBatch);
  std::printf("ratio bridge/raw: system->engine %.2f engine->system %.2f\n",
              median(bridgeUp) / median(rawUp), median(bridgeDown) / median(rawDown));
  return 0;
}
