// A stop that races the start, or whose provider the host lets go before the stop's engine work
// has run: the stop completes once, the engine goes down, and the tunnel is never reported up.
#include <atomic>
#include <future>
#include <mutex>

#include "ProviderTestSupport.h"

namespace {

using namespace provider_test;
using platform::testing::eventually;

// What the platform was told, kept apart from the provider so that it outlives it.
struct Completions {
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::mutex mutex;
  std::optional<platform::Error> startError;  // guarded by mutex
};

// Holds a queue in a task of its own until opened.
class Gate {
 public:
  // `holder`, if given, is let go by the task once the gate opens, after any earlier reference.
  void closeOn(const std::shared_ptr<platform::dispatch::Queue>& queue,
               std::shared_ptr<PacketTunnelProvider> holder = nullptr) {
    queue->async([opened = opened_, holder = std::move(holder)]() mutable {
      opened.wait();
      holder.reset();
    });
  }
  void open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

class StopTest : public ProviderTest {
 protected:
  void startTunnel() {
    provider_->startTunnel(Options{{{"vlessConfig", kLink}}},
                           [c = completions_](std::optional<platform::Error> error) {
                             std::lock_guard lock(c->mutex);
                             c->startError = std::move(error);
                             c->starts.fetch_add(1);
                           });
  }

  // Starts and holds the settings completion, so that the test acts before the engine step is
  // queued; releaseSettings() then queues it.
  void startUntilSettingsRequested() {
    host_->holdSettingsCompletions(true);
    startTunnel();
    ASSERT_TRUE(host_->waitForSettingsRequests(1, 10s));
  }
  void releaseSettings() { host_->releaseSettingsCompletions(); }

  void stopTunnel() {
    provider_->stopTunnel(platform::StopReason::userInitiated,
                          [c = completions_] { c->stops.fetch_add(1); });
  }

  bool waitForCompletions(int starts, int stops) {
    return eventually(
        [&] { return completions_->starts == starts && completions_->stops == stops; }, 10s);
  }

  std::optional<platform::Error> startError() {
    std::lock_guard lock(completions_->mutex);
    return completions_->startError;
  }

  std::shared_ptr<Completions> completions_ = std::make_shared<Completions>();
};

TEST_F(StopTest, AStopDuringTheSettleWaitLeavesTheProviderIdleAndTheStartUnreported) {
  startUntilSettingsRequested();
  Gate gate;
  gate.closeOn(Access::engineQueue(*provider_));
  releaseSettings();  // the start's engine step waits behind the gate
  stopTunnel();       // and the stop's behind the start's
  gate.open();
  ASSERT_TRUE(waitForCompletions(1, 1));

  const auto error = startError();
  ASSERT_TRUE(error.has_value()) << "a start overtaken by a stop reported a tunnel that is up";
  EXPECT_EQ(error->code, 3);
  EXPECT_EQ(error->localizedDescription, "xray не запустился: tunnel fd closed");
  EXPECT_FALSE(provider_->isRunning());
  EXPECT_FALSE(provider_->xrayStarted());
  EXPECT_EQ(provider_->packetFd(), -1);
  EXPECT_EQ(provider_->engineFd(), -1);
  std::promise<std::optional<std::vector<std::uint8_t>>> status;
  provider_->handleAppMessage({'s', 't', 'a', 't', 'u', 's'},
                              [&status](auto reply) { status.set_value(std::move(reply)); });
  const std::string expected = R"({"running":false,"xrayStarted":false})";
  EXPECT_EQ(status.get_future().get(), std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

TEST_F(StopTest, AStartThatFindsThePairClosedNeverCompletesOnceItsProviderIsGone) {
  startUntilSettingsRequested();
  stopTunnel();  // its engine step closes the pair before the start's engine step is queued
  ASSERT_TRUE(waitForCompletions(0, 1));
  Gate mainGate;
  mainGate.closeOn(platform::dispatch::Queue::main());
  releaseSettings();
  drain(Access::engineQueue(*provider_));  // the engine step found the pair closed
  provider_.reset();
  mainGate.open();
  drain(platform::dispatch::Queue::main());
  EXPECT_EQ(completions_->starts, 0);
}

// Where the stop stands when the host lets go of the provider, and who holds the last reference.
struct ReleasePoint {
  const char* name;
  bool engineUp;          // the tunnel is up; otherwise the start is in its settle wait
  bool queuedStepIsLast;  // a step queued ahead of the stop's engine step holds the last reference
};

TEST_F(StopTest, ReleasingTheProviderAtAnyPointOfAStopCompletesItOnceAndStopsTheEngine) {
  const ReleasePoint points[] = {
      {"settle wait, a queued step holds the last reference", false, true},
      {"settle wait, the host holds the last reference", false, false},
      {"running, a queued step holds the last reference", true, true},
      {"running, the host holds the last reference", true, false},
  };
  platform::dispatch::Queue::main()->sync([] {});
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    completions_ = std::make_shared<Completions>();
    provider_.reset();
    host_ = std::make_shared<platform::testing::FakeTunnelHost>();
    const auto threadsBefore = platform::testing::baselineThreadCount();
    const auto descriptorsBefore = openDescriptors();
    provider_ = PacketTunnelProvider::create(host_);

    if (point.engineUp) {
      startTunnel();
      ASSERT_TRUE(waitForCompletions(1, 0));
      ASSERT_EQ(startError(), std::nullopt);
    } else {
      startUntilSettingsRequested();
      releaseSettings();  // the start's engine step is queued: the stop comes during its wait
    }
    Gate gate;
    if (point.queuedStepIsLast) gate.closeOn(Access::engineQueue(*provider_), provider_);
    stopTunnel();
    provider_.reset();
    gate.open();

    EXPECT_TRUE(eventually([&] { return completions_->stops != 0; }, 10s));
    // Nothing of the provider or its engine is left: no thread, no descriptor, no listener.
    EXPECT_TRUE(eventually(
        [&] { return threads() == threadsBefore && openDescriptors() == descriptorsBefore; }, 10s))
        << threads() << " threads, " << openDescriptors() << " descriptors";
    EXPECT_EQ(completions_->stops, 1);
  }
}

}  // namespace
