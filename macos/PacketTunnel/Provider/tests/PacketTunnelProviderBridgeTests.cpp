// The packet bridge, driven on a socket pair that the test owns: the test plays the engine on one
// end and the system on the packet flow.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>
#include <thread>

#include "ProviderTestAccess.h"
#include "ProviderTestSupport.h"

namespace {

using namespace provider_test;
using Bytes = std::vector<std::uint8_t>;
using platform::Packet;
using platform::testing::FakeTunnelHost;
using platform::testing::ScriptedPacketFlow;

pid_t currentThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// A packet flow over the fake host's scripted flow that can hold writes (to keep a drain inside
// its write) and tells which thread runs a delivery and since when.
class GatedPacketFlow final : public platform::PacketFlow {
 public:
  explicit GatedPacketFlow(ScriptedPacketFlow& inner) : inner_(inner) {}

  void readPacketObjects(ReadHandler handler) override {
    inner_.readPacketObjects([this, handler = std::move(handler)](std::vector<Packet> batch) {
      {
        std::lock_guard lock(mutex_);
        deliveryThread_ = currentThreadId();
        deliveryStarted_ = std::chrono::steady_clock::now();
        ++deliveries_;
        changed_.notify_all();
      }
      handler(std::move(batch));
      std::lock_guard lock(mutex_);
      deliveryThread_ = 0;
      changed_.notify_all();
    });
  }

  void writePacketObjects(std::vector<Packet> packets) override {
    {
      std::unique_lock lock(mutex_);
      ++writesEntered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holdWrites_; });
    }
    inner_.writePacketObjects(std::move(packets));
  }

  void holdWrites() {
    std::lock_guard lock(mutex_);
    holdWrites_ = true;
  }
  void releaseWrites() {
    std::lock_guard lock(mutex_);
    holdWrites_ = false;
    changed_.notify_all();
  }
  bool waitForWriteEntered(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writesEntered_ >= count; });
  }
  // The thread running the delivery with this ordinal (1-based) and when it began; waits for it.
  std::optional<std::pair<pid_t, std::chrono::steady_clock::time_point>> waitForDelivery(
      std::size_t ordinal, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return deliveries_ >= ordinal; })) {
      return std::nullopt;
    }
    return std::pair{deliveryThread_, deliveryStarted_};
  }
  bool delivering() {
    std::lock_guard lock(mutex_);
    return deliveryThread_ != 0;
  }

 private:
  ScriptedPacketFlow& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool holdWrites_ = false;
  std::size_t writesEntered_ = 0;
  std::size_t deliveries_ = 0;
  pid_t deliveryThread_ = 0;
  std::chrono::steady_clock::time_point deliveryStarted_;
};

// The fake host with the gated flow in place of its own.
class GatedHost final : public platform::TunnelHost {
 public:
  explicit GatedHost(std::shared_ptr<FakeTunnelHost> fake)
      : fake_(std::move(fake)), flow_(fake_->flow()) {}
  std::shared_ptr<const platform::VpnProtocol> protocolConfiguration() const override {
    return fake_->protocolConfiguration();
  }
  void setTunnelNetworkSettings(std::optional<platform::TunnelNetworkSettings> settings,
                                SettingsCompletion completion) override {
    fake_->setTunnelNetworkSettings(std::move(settings), std::move(completion));
  }
  platform::PacketFlow& packetFlow() override { return flow_; }
  void cancelTunnelWithError(std::optional<platform::Error> error) override {
    fake_->cancelTunnelWithError(std::move(error));
  }
  std::shared_ptr<platform::PathMonitor> makePathMonitor() override {
    return fake_->makePathMonitor();
  }
  GatedPacketFlow& gated() { return flow_; }

 private:
  const std::shared_ptr<FakeTunnelHost> fake_;
  GatedPacketFlow flow_;
};

Bytes ipv4Packet(std::size_t size, std::uint8_t fill = 0xa4) {
  Bytes bytes(size, fill);
  if (size > 0) bytes[0] = 0x45;
  return bytes;
}
Bytes ipv6Packet(std::size_t size, std::uint8_t fill = 0xb6) {
  Bytes bytes(size, fill);
  if (size > 0) bytes[0] = 0x60;
  return bytes;
}
Bytes framed(std::uint8_t family, const Bytes& packet) {
  Bytes frame(4 + packet.size(), 0);
  frame[3] = family;
  std::copy(packet.begin(), packet.end(), frame.begin() + 4);
  return frame;
}

// The next datagram on the descriptor, waiting at most `timeout`.
std::optional<Bytes> receiveWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  Bytes buffer(4096);
  const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (received < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(received));
  return buffer;
}

// Identity of what a descriptor number refers to, so that a reused number is not taken for the
// same socket.
std::optional<ino_t> socketInode(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status.st_ino;
}

class BridgeTest : public ProviderTest {
 protected:
  void SetUp() override {
    host_ = std::make_shared<FakeTunnelHost>();
    gatedHost_ = std::make_shared<GatedHost>(host_);
    provider_ = PacketTunnelProvider::create(gatedHost_);
    openPair();
  }

  void TearDown() override {
    gatedHost_->gated().releaseWrites();
    ProviderTest::TearDown();
    // The stop closes the bridge end from the read source's cancel handler on bridgeQueue.
    if (provider_) drain(Access::bridgeQueue(*provider_));
    closeEngineEnd();
  }

  // A pair as the start makes it: 22720-byte buffers, the bridge end non-blocking. The engine end
  // may send more before it blocks, so that tests can queue up many datagrams at once.
  void openPair() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    engineEnd_ = pair[0];
    bridgeEnd_ = pair[1];
    for (int fd : pair) {
      const int size = PacketTunnelProvider::kSocketBufferBytes;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    const int engineSendBuffer = 1 << 20;
    ::setsockopt(engineEnd_, SOL_SOCKET, SO_SNDBUF, &engineSendBuffer, sizeof engineSendBuffer);
    ::fcntl(bridgeEnd_, F_SETFL, ::fcntl(bridgeEnd_, F_GETFL) | O_NONBLOCK);
    Access::adopt(*provider_, bridgeEnd_);
  }

  // Stops the bridge, closing the bridge end, and gives the provider a new pair.
  void reopenPair() {
    const int bridgeEnd = bridgeEnd_;
    Access::setPacketFd(*provider_, -1);
    Access::stopPacketBridge(*provider_, bridgeEnd);
    drain(Access::bridgeQueue(*provider_));
    closeEngineEnd();
    openPair();
  }

  void closeEngineEnd() {
    if (engineEnd_ != -1) ::close(engineEnd_);
    engineEnd_ = -1;
  }

  // As the engine launch does it: on engineQueue.
  void startBridge() {
    Access::engineQueue(*provider_)->sync([this] { Access::startPacketBridge(*provider_); });
  }

  void sendFromEngine(const Bytes& datagram) {
    ASSERT_EQ(::send(engineEnd_, datagram.data(), datagram.size(), MSG_DONTWAIT),
              static_cast<ssize_t>(datagram.size()));
  }

  // Hands a batch to the bridge and waits until the bridge has dealt with it.
  void deliver(std::vector<Packet> batch) {
    host_->flow().deliver(std::move(batch));
    ASSERT_TRUE(host_->flow().waitUntilDelivered(5s));
  }

  // Every packet written to the system so far, in order.
  std::vector<Packet> written() const {
    std::vector<Packet> all;
    for (auto& batch : host_->flow().writes()) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }

  // Fills the engine end's receive side until a send from the bridge end would block; how many
  // datagrams that took.
  std::size_t fillEngineSide(const Bytes& filler) {
    std::size_t sent = 0;
    while (::send(bridgeEnd_, filler.data(), filler.size(), MSG_DONTWAIT) ==
           static_cast<ssize_t>(filler.size())) {
      ++sent;
    }
    EXPECT_TRUE(errno == EAGAIN || errno == ENOBUFS) << errno;
    return sent;
  }

  std::shared_ptr<GatedHost> gatedHost_;
  int engineEnd_ = -1;
  int bridgeEnd_ = -1;  // owned by the provider once adopted
};

// --- system to engine ---------------------------------------------------------------------------

struct OutboundCase {
  const char* name;
  Packet packet;
  std::optional<std::uint8_t> family;  // the header's family byte; none when the packet is dropped
};

TEST_F(BridgeTest, SystemPacketsAreFramedForTheEngine) {
  const OutboundCase cases[] = {
      {"ipv4Mtu", {ipv4Packet(1420), 2}, 2},
      {"ipv6FamilyFromVersion", {ipv6Packet(1280), 0}, 30},
      {"ipv4FamilyFromVersion", {ipv4Packet(60), 0}, 2},
      {"unknownFamilyIpv6", {ipv6Packet(80), 7}, 30},
      {"givenFamilyWinsOverVersion", {ipv4Packet(40), 30}, 30},
      {"givenIpv4WinsOverVersion", {ipv6Packet(40), 2}, 2},
      {"otherVersionIsIpv4", {Bytes(33, 0x11), 0}, 2},
      {"emptyIsIpv4", {Bytes{}, 0}, 2},
      {"largestThatFits", {ipv4Packet(1672), 2}, 2},
      {"oneByteTooLong", {ipv4Packet(1673), 2}, std::nullopt},
      {"farTooLong", {ipv6Packet(9000), 30}, std::nullopt},
  };
  const Packet marker{ipv4Packet(21, 0x77), 2};
  startBridge();
  std::uint64_t expectedBytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker behind each case shows that a dropped packet does not stop the batch.
    deliver({c.packet, marker});
    if (c.family) {
      auto frame = receiveWithin(engineEnd_, 2s);
      ASSERT_TRUE(frame);
      EXPECT_EQ(*frame, framed(*c.family, c.packet.data));
      expectedBytes += c.packet.data.size();
    }
    auto next = receiveWithin(engineEnd_, 2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, framed(2, marker.data));
    expectedBytes += marker.data.size();
    EXPECT_EQ(provider_->byteCounters().toEngine, expectedBytes);
  }
  EXPECT_FALSE(receiveWithin(engineEnd_, 0ms));
  EXPECT_EQ(provider_->byteCounters().toHost, 0u);
}

TEST_F(BridgeTest, TheReadLoopKeepsAskingAndSendsInOrder) {
  startBridge();
  std::vector<Packet> batch;
  for (std::uint8_t i = 0; i < 5; ++i) batch.push_back({ipv4Packet(100 + i, i), 2});
  deliver({});  // an empty batch is followed by the next read as well
  deliver(batch);
  deliver({{ipv6Packet(90), 30}});
  ASSERT_TRUE(host_->flow().waitForPendingRead(2s));
  EXPECT_EQ(host_->flow().readRequests(), 4u);
  EXPECT_EQ(host_->flow().overlappingReadRequests(), 0u);
  for (const auto& packet : batch) {
    auto frame = receiveWithin(engineEnd_, 2s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, framed(2, packet.data));
  }
  auto last = receiveWithin(engineEnd_, 2s);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, framed(30, ipv6Packet(90)));
  EXPECT_EQ(provider_->byteCounters().toEngine, 100u + 101 + 102 + 103 + 104 + 90);
}

// --- engine to system ---------------------------------------------------------------------------

struct InboundCase {
  const char* name;
  Bytes datagram;
  std::optional<Packet> delivered;  // none: skipped
};

TEST_F(BridgeTest, EngineDatagramsReachTheSystemInOneDrain) {
  const InboundCase cases[] = {
      {"framedIpv4", framed(2, ipv4Packet(1420)), Packet{ipv4Packet(1420), 2}},
      {"headerOnlyIsSkipped", {0, 0, 0, 2}, std::nullopt},
      {"framedIpv6", framed(30, ipv6Packet(1280)), Packet{ipv6Packet(1280), 30}},
      {"ipv6HeaderOnlyIsSkipped", {0, 0, 0, 30}, std::nullopt},
      {"bareIpv4IsWhole", ipv4Packet(576), Packet{ipv4Packet(576), 2}},
      {"bareIpv6IsWhole", ipv6Packet(300), Packet{ipv6Packet(300), 30}},
      {"unknownFamilyIsBare", framed(7, ipv4Packet(50)), Packet{framed(7, ipv4Packet(50)), 2}},
      {"shortIsBare", {0, 0, 2}, Packet{{0, 0, 2}, 2}},
      {"largestFrame", framed(2, ipv4Packet(1672)), Packet{ipv4Packet(1672), 2}},
  };
  std::vector<Packet> expected;
  std::vector<const char*> names;
  std::uint64_t expectedBytes = 0;
  // All waiting before the bridge starts, so the first drain sees every one of them.
  for (const auto& c : cases) {
    sendFromEngine(c.datagram);
    if (c.delivered) {
      expected.push_back(*c.delivered);
      names.push_back(c.name);
      expectedBytes += c.delivered->data.size();
    }
  }
  startBridge();
  ASSERT_TRUE(host_->flow().waitForWrites(1, 5s));
  drain(Access::bridgeQueue(*provider_));
  // One write: the skipped header-only datagrams did not end the drain.
  const auto writes = host_->flow().writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(writes[0][i], expected[i]) << names[i];
  }
  EXPECT_EQ(provider_->byteCounters().toHost, expectedBytes);
  EXPECT_EQ(provider_->byteCounters().toEngine, 0u);
}

TEST_F(BridgeTest, ManyWaitingDatagramsAreWrittenSixteenAtATime) {
  std::uint64_t expectedBytes = 0;
  for (std::uint8_t i = 0; i < 40; ++i) {
    sendFromEngine(framed(2, ipv4Packet(200 + i, i)));
    expectedBytes += 200 + i;
  }
  startBridge();
  ASSERT_TRUE(host_->flow().waitForWrites(3, 5s));
  drain(Access::bridgeQueue(*provider_));
  const auto writes = host_->flow().writes();
  std::vector<std::size_t> sizes;
  for (const auto& batch : writes) sizes.push_back(batch.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 8}));
  const auto all = written();
  ASSERT_EQ(all.size(), 40u);
  for (std::uint8_t i = 0; i < 40; ++i) {
    EXPECT_EQ(all[i], (Packet{ipv4Packet(200 + i, i), 2})) << int{i};
  }
  EXPECT_EQ(provider_->byteCounters().toHost, expectedBytes);
}

TEST_F(BridgeTest, DatagramsArrivingLaterAreDrainedToo) {
  startBridge();
  for (int round = 0; round < 3; ++round) {
    sendFromEngine(framed(30, ipv6Packet(100 + round)));
    ASSERT_TRUE(host_->flow().waitForWrites(round + 1, 5s)) << round;
  }
  drain(Access::bridgeQueue(*provider_));  // the counter is added after the write
  EXPECT_EQ(provider_->byteCounters().toHost, 100u + 101 + 102);
}

// --- back-pressure ------------------------------------------------------------------------------

TEST_F(BridgeTest, APacketTheEngineSideCannotTakeIsDroppedAfterBoundedRetries) {
  startBridge();
  const Bytes filler = framed(2, ipv4Packet(1000, 0x01));
  const std::size_t queued = fillEngineSide(filler);
  ASSERT_GT(queued, 0u);
  const auto before = std::chrono::steady_clock::now();
  deliver({{ipv4Packet(1000, 0x02), 2}});
  const auto took = std::chrono::steady_clock::now() - before;
  // Four attempts with a 500 microsecond wait after each: at least 2 ms, and no blocking.
  EXPECT_GE(took, 2ms);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(provider_->byteCounters().toEngine, 0u);
  std::size_t received = 0;
  while (auto frame = receiveWithin(engineEnd_, 0ms)) {
    EXPECT_EQ(*frame, filler);
    ++received;
  }
  EXPECT_EQ(received, queued);

  // Once the engine side has room again, packets flow.
  deliver({{ipv4Packet(64, 0x03), 2}});
  auto frame = receiveWithin(engineEnd_, 2s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, framed(2, ipv4Packet(64, 0x03)));
  EXPECT_EQ(provider_->byteCounters().toEngine, 64u);
}

// Whether the thread sits in the bridge's wait between two attempts (a bounded poll for room).
bool sleeping(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;  // "running"
  return number == SYS_ppoll || number == SYS_poll || number == SYS_nanosleep ||
         number == SYS_clock_nanosleep;
}

TEST_F(BridgeTest, APacketIsSentWhenRoomFreesWithinTheRetries) {
  startBridge();
  const Bytes filler = framed(2, ipv4Packet(1000, 0x01));
  auto& gated = gatedHost_->gated();
  // A round counts when the engine side makes room after a first attempt has failed and before
  // the last attempt can have been made (1.5 ms after the delivery began: three waits of at least
  // 500 microseconds come first). Scheduling may spoil a round; then another is tried.
  std::size_t conclusive = 0;
  for (std::size_t round = 1; round <= 20 && conclusive == 0; ++round) {
    SCOPED_TRACE(round);
    const std::size_t queued = fillEngineSide(filler);
    ASSERT_GT(queued, 0u);
    const auto before = provider_->byteCounters().toEngine;
    const Packet packet{ipv4Packet(900, static_cast<std::uint8_t>(round)), 2};
    host_->flow().deliver({packet});
    auto delivery = gated.waitForDelivery(round, 5s);
    ASSERT_TRUE(delivery);
    const auto [thread, began] = *delivery;
    bool madeRoom = false;
    while (gated.delivering()) {
      if (sleeping(thread)) {
        madeRoom = receiveWithin(engineEnd_, 0ms).has_value();
        break;
      }
    }
    const bool inTime = madeRoom && std::chrono::steady_clock::now() - began < 1500us;
    ASSERT_TRUE(host_->flow().waitUntilDelivered(5s));
    // Empty the engine side again for the next round, looking for the packet.
    bool arrived = false;
    while (auto frame = receiveWithin(engineEnd_, 0ms)) {
      if (*frame == framed(2, packet.data)) arrived = true;
    }
    const bool counted = provider_->byteCounters().toEngine == before + packet.data.size();
    EXPECT_EQ(arrived, counted);
    if (inTime) {
      ++conclusive;
      EXPECT_TRUE(arrived);
      EXPECT_TRUE(counted);
    }
  }
  EXPECT_EQ(conclusive, 1u) << "no round freed room within the retries";
}

// --- run flag, double start, stop ---------------------------------------------------------------

struct IdleCase {
  const char* name;
  void (*makeIdle)(PacketTunnelProvider&);
};

TEST_F(BridgeTest, TheBridgeGoesIdleWhenTheTunnelStopsRunningOrTheDescriptorChanges) {
  const IdleCase cases[] = {
      {"runFlagCleared", [](PacketTunnelProvider& p) { Access::setRunning(p, false); }},
      {"descriptorTaken", [](PacketTunnelProvider& p) { Access::setPacketFd(p, -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (host_->flow().readRequests() > 0) reopenPair();
    startBridge();
    ASSERT_TRUE(host_->flow().waitForPendingRead(2s));
    const auto requests = host_->flow().readRequests();
    c.makeIdle(*provider_);
    deliver({{ipv4Packet(100), 2}});
    // The batch in hand is not sent and no further read is asked for.
    EXPECT_EQ(host_->flow().readRequests(), requests);
    EXPECT_FALSE(host_->flow().hasPendingRead());
    EXPECT_FALSE(receiveWithin(engineEnd_, 50ms));
    EXPECT_EQ(provider_->byteCounters().toEngine, 0u);
    // The provider owns the bridge end again, so that its stop closes it.
    Access::setPacketFd(*provider_, bridgeEnd_);
  }
}

TEST_F(BridgeTest, AfterTheRunFlagIsClearedTheDrainDeliversNothingAndTheSourceGoesQuiet) {
  startBridge();
  const auto source = Access::readSource(*provider_);
  ASSERT_TRUE(source);
  Access::setRunning(*provider_, false);
  sendFromEngine(framed(2, ipv4Packet(100)));
  Access::bridgeQueue(*provider_)->sync([this] {
    Access::drainEngineToPacketFlow(*provider_, bridgeEnd_);
  });
  // The source has seen the datagram; with the tunnel stopping it must not fire again and again
  // for data nobody reads (a source that kept firing would run between any two of these turns).
  ASSERT_TRUE(platform::testing::eventually([&] { return source->eventHandlerRuns() > 0; }));
  drain(Access::bridgeQueue(*provider_));
  drain(Access::bridgeQueue(*provider_));
  const auto runs = source->eventHandlerRuns();
  for (int turn = 0; turn < 20; ++turn) drain(Access::bridgeQueue(*provider_));
  EXPECT_EQ(source->eventHandlerRuns(), runs);
  EXPECT_TRUE(host_->flow().writes().empty());
  EXPECT_EQ(provider_->byteCounters().toHost, 0u);
  // The datagram was left where it was.
  Bytes peek(2048);
  EXPECT_EQ(::recv(bridgeEnd_, peek.data(), peek.size(), MSG_DONTWAIT | MSG_PEEK), 104);
}

TEST_F(BridgeTest, StartingTwiceLeavesOneSourceAndOneReadLoop) {
  startBridge();
  const auto source = Access::readSource(*provider_);
  ASSERT_TRUE(source);
  ASSERT_TRUE(host_->flow().waitForPendingRead(2s));
  deliver({{ipv4Packet(100), 2}});
  sendFromEngine(framed(2, ipv4Packet(50)));
  ASSERT_TRUE(host_->flow().waitForWrites(1, 5s));
  ASSERT_TRUE(receiveWithin(engineEnd_, 2s));
  drain(Access::bridgeQueue(*provider_));  // the counter is added after the write

  startBridge();
  EXPECT_EQ(Access::readSource(*provider_), source);
  EXPECT_TRUE(provider_->packetBridgeStarted());
  // The second start changed nothing: the counters were not reset and no second read was asked.
  EXPECT_EQ(provider_->byteCounters().toEngine, 100u);
  EXPECT_EQ(provider_->byteCounters().toHost, 50u);
  EXPECT_EQ(host_->flow().readRequests(), 2u);
  EXPECT_EQ(host_->flow().overlappingReadRequests(), 0u);

  // One loop: one datagram per packet; one source: one write per datagram.
  deliver({{ipv4Packet(60), 2}});
  EXPECT_TRUE(receiveWithin(engineEnd_, 2s));
  EXPECT_FALSE(receiveWithin(engineEnd_, 50ms));
  sendFromEngine(framed(2, ipv4Packet(70)));
  ASSERT_TRUE(host_->flow().waitForWrites(2, 5s));
  drain(Access::bridgeQueue(*provider_));
  EXPECT_EQ(written().size(), 2u);
  EXPECT_EQ(provider_->byteCounters().toEngine, 160u);
  EXPECT_EQ(provider_->byteCounters().toHost, 120u);
}

TEST_F(BridgeTest, ARestartedBridgeCountsFromZero) {
  startBridge();
  deliver({{ipv4Packet(100), 2}});
  sendFromEngine(framed(2, ipv4Packet(50)));
  ASSERT_TRUE(host_->flow().waitForWrites(1, 5s));
  ASSERT_EQ(provider_->byteCounters().toEngine, 100u);

  reopenPair();
  EXPECT_FALSE(provider_->packetBridgeStarted());
  EXPECT_FALSE(Access::readSource(*provider_));
  EXPECT_FALSE(Access::receiveBuffer(*provider_).lock());
  startBridge();
  EXPECT_EQ(provider_->byteCounters().toEngine, 0u);
  EXPECT_EQ(provider_->byteCounters().toHost, 0u);
  ASSERT_TRUE(host_->flow().waitForPendingRead(2s));
  deliver({{ipv4Packet(30), 2}});
  EXPECT_TRUE(receiveWithin(engineEnd_, 2s));
  EXPECT_EQ(provider_->byteCounters().toEngine, 30u);
}

TEST_F(BridgeTest, StopDuringADrainReleasesTheDescriptorAndBufferAfterIt) {
  startBridge();
  auto& gated = gatedHost_->gated();
  gated.holdWrites();
  sendFromEngine(framed(2, ipv4Packet(100)));
  ASSERT_TRUE(gated.waitForWriteEntered(1, 5s));  // the drain is now inside its write

  const int fd = bridgeEnd_;
  const auto inode = socketInode(fd);
  ASSERT_TRUE(inode);
  const auto buffer = Access::receiveBuffer(*provider_);
  ASSERT_FALSE(buffer.expired());
  stop();  // on engineQueue: takes packetFd and stops the bridge; does not wait for bridgeQueue
  EXPECT_FALSE(provider_->packetBridgeStarted());
  EXPECT_EQ(provider_->packetFd(), -1);
  std::this_thread::sleep_for(20ms);  // time for an early release to show
  EXPECT_EQ(socketInode(fd), inode) << "closed while the drain still runs";
  EXPECT_FALSE(buffer.expired()) << "freed while the drain still runs";

  gated.releaseWrites();
  drain(Access::bridgeQueue(*provider_));
  EXPECT_NE(socketInode(fd), inode);
  EXPECT_TRUE(buffer.expired());
  EXPECT_EQ(written().size(), 1u);
}

TEST_F(BridgeTest, AProviderReleasedRightAfterTheStopStillClosesItsEnd) {
  startBridge();
  auto& gated = gatedHost_->gated();
  gated.holdWrites();
  sendFromEngine(framed(2, ipv4Packet(100)));
  ASSERT_TRUE(gated.waitForWriteEntered(1, 5s));  // the cancellation will wait behind this drain

  stop();
  provider_.reset();  // the platform lets the provider go as soon as the stop completes
  gated.releaseWrites();
  // Seen from the engine's end (the closing thread owns the descriptor number itself): once the
  // provider's end is closed, a datagram to it is refused.
  const std::uint8_t headerOnly[] = {0, 0, 0, 2};
  EXPECT_TRUE(platform::testing::eventually([&] {
    return ::send(engineEnd_, headerOnly, sizeof headerOnly, MSG_DONTWAIT) < 0 &&
           errno == ECONNREFUSED;
  })) << "the provider's end stayed open";
}

// --- with the real engine -----------------------------------------------------------------------

TEST_F(ProviderTest, AStartedTunnelBridgesTheFlowToThePair) {
  ASSERT_EQ(startWithLink(), std::nullopt);
  ASSERT_TRUE(host_->flow().waitForPendingRead(2s));
  EXPECT_EQ(provider_->byteCounters().toEngine, 0u);
  // The engine's TUN inbound takes the frames (and, with nowhere to send them, drops them).
  host_->flow().deliver({{ipv4Packet(1420), 2}, {ipv6Packet(100), 0}});
  ASSERT_TRUE(host_->flow().waitUntilDelivered(5s));
  EXPECT_EQ(provider_->byteCounters().toEngine, 1520u);
  ASSERT_TRUE(host_->flow().waitForPendingRead(2s));
  const auto requests = host_->flow().readRequests();
  stop();
  host_->flow().deliver({{ipv4Packet(100), 2}});
  ASSERT_TRUE(host_->flow().waitUntilDelivered(5s));
  EXPECT_EQ(host_->flow().readRequests(), requests) << "the read loop went on after the stop";
  EXPECT_EQ(provider_->byteCounters().toEngine, 1520u);
}

}  // namespace
