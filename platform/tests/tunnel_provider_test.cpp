// The provider base class and the test doubles that provider tests drive.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/testing/fake_tunnel_host.h"
#include "platform/testing/manual_clock.h"
#include "platform/testing/scripted_packet_flow.h"
#include "platform/tunnel_provider.h"
#include "platform/testing/process_resources.h"

namespace {

using platform::Error;
using platform::Packet;
using platform::TunnelNetworkSettings;
using platform::testing::baselineThreadCount;
using platform::testing::eventually;
using platform::testing::threadCount;
using platform::testing::FakeTunnelHost;
using platform::testing::ScriptedPacketFlow;
using namespace std::chrono_literals;

// Builds a three-byte packet whose first byte tells it apart from others when batches are
// compared.
Packet packet(std::uint8_t first, std::int32_t family = platform::kProtocolFamilyIPv4) {
  return Packet{{first, 0x00, 0x01}, family};
}

// A provider that only forwards to the base class's platform calls.
class MinimalProvider : public platform::TunnelProvider {
 public:
  using TunnelProvider::TunnelProvider;
  // Completes without an error before returning, so tests need no waiting for the provider itself.
  void startTunnel(std::optional<platform::ProviderDictionary>, StartCompletion done) override {
    done(std::nullopt);
  }
  void stopTunnel(platform::StopReason, StopCompletion done) override { done(); }
};

// Each read request is good for one delivery, and the handler asks for the next one itself. Four
// batches are queued but the handler stops asking after the third, so the fourth waits for a new
// request.
TEST(ScriptedPacketFlow, DeliversOneBatchPerReadOnItsOwnThreadNeverOverlapping) {
  ScriptedPacketFlow flow;
  std::mutex mutex;
  std::vector<std::vector<Packet>> batches;  // guarded by mutex
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> onCallerThread{false};
  const auto caller = std::this_thread::get_id();
  // Allows two further reads. The three deliveries find 2, 1 and 0; the first two ask again and
  // the third does not.
  int readsLeft = 2;  // touched only in deliveries, which never overlap
  // A named std::function because the handler passes itself to the next read. It is captured by
  // reference, so it must stay alive while deliveries can still happen.
  std::function<void(std::vector<Packet>)> handler = [&](std::vector<Packet> batch) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (std::this_thread::get_id() == caller) onCallerThread = true;
    {
      std::lock_guard lock(mutex);
      batches.push_back(std::move(batch));
    }
    // Keeps the handler inside for a while, so that an overlapping delivery would be caught by the
    // counter.
    std::this_thread::sleep_for(2ms);
    inside.fetch_sub(1);
    if (readsLeft-- > 0) flow.readPacketObjects(handler);
  };

  flow.deliver({packet(1), packet(2)});
  // An empty batch is still a batch: it answers one read request and shows up in the list below.
  flow.deliver({});
  flow.deliver({packet(3, platform::kProtocolFamilyIPv6)});
  flow.deliver({packet(4)});
  std::this_thread::sleep_for(10ms);
  // The batches are kept, not dropped, while no one has asked for them.
  EXPECT_EQ(flow.deliveredBatches(), 0u);  // nothing without a read request

  flow.readPacketObjects(handler);
  ASSERT_TRUE(eventually([&] { return flow.deliveredBatches() == 3; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(flow.deliveredBatches(), 3u);  // the handler stopped asking: the fourth waits
  EXPECT_FALSE(flow.hasPendingRead());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(batches,
              (std::vector<std::vector<Packet>>{
                  {packet(1), packet(2)}, {}, {packet(3, platform::kProtocolFamilyIPv6)}}));
  }

  // Takes the waiting fourth batch and does not ask again.
  flow.readPacketObjects([&](std::vector<Packet> batch) {
    std::lock_guard lock(mutex);
    batches.push_back(std::move(batch));
  });
  EXPECT_TRUE(flow.waitUntilDelivered(2s));
  // One request from the test, two from the handler and this last one make four. None was made
  // while another was waiting, so the overlap count is zero.
  EXPECT_EQ(flow.readRequests(), 4u);
  EXPECT_EQ(flow.overlappingReadRequests(), 0u);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(onCallerThread);
}

// With no batch available, both requests wait at the same time. The flow keeps the newer one, so
// the first handler never gets a call.
TEST(ScriptedPacketFlow, ASecondWaitingReadReplacesTheFirstAndIsCounted) {
  ScriptedPacketFlow flow;
  std::atomic<int> firstCalls{0};
  std::atomic<int> secondCalls{0};
  flow.readPacketObjects([&](std::vector<Packet>) { ++firstCalls; });
  flow.readPacketObjects([&](std::vector<Packet>) { ++secondCalls; });
  EXPECT_TRUE(flow.waitForPendingRead(1s));
  flow.deliver({packet(9)});
  ASSERT_TRUE(flow.waitUntilDelivered(2s));
  EXPECT_EQ(firstCalls, 0);
  EXPECT_EQ(secondCalls, 1);
  EXPECT_EQ(flow.overlappingReadRequests(), 1u);
}

TEST(ScriptedPacketFlow, RecordsEachWriteAsOneBatch) {
  ScriptedPacketFlow flow;
  flow.writePacketObjects({packet(1), packet(2)});
  std::thread([&] { flow.writePacketObjects({packet(3)}); }).join();
  ASSERT_TRUE(flow.waitForWrites(2, 1s));
  EXPECT_EQ(flow.writes(), (std::vector<std::vector<Packet>>{{packet(1), packet(2)}, {packet(3)}}));
  // No third write comes, so this wait runs out after 20 ms and reports false.
  EXPECT_FALSE(flow.waitForWrites(3, 20ms));
}

TEST(ScriptedPacketFlow, MayBeDestroyedFromItsOwnHandlerAndLeavesNoThread) {
  const auto threadsBefore = baselineThreadCount();
  // The handler shares ownership of the slot that holds the flow, so it can empty that slot from
  // inside its own call.
  auto flow =
      std::make_shared<std::unique_ptr<ScriptedPacketFlow>>(std::make_unique<ScriptedPacketFlow>());
  std::promise<void> destroyed;
  (*flow)->readPacketObjects([flow, &destroyed](std::vector<Packet>) {
    flow->reset();
    destroyed.set_value();
  });
  (*flow)->deliver({packet(1)});
  ASSERT_EQ(destroyed.get_future().wait_for(2s), std::future_status::ready);
  // The flow's thread destroyed its own flow, so it may still be ending here; hence the polling.
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
}

// Makes four requests and then checks the host's record of them: one without settings, one
// accepted, one refused, and the refused one again after the failure is lifted.
TEST(FakeTunnelHost, RecordsSettingsAndCompletesOffTheCallersThreadFailingOnDemand) {
  auto host = std::make_shared<FakeTunnelHost>();
  MinimalProvider provider(host);
  TunnelNetworkSettings first;
  first.tunnelRemoteAddress = "198.18.0.1";
  first.ipv4Settings = platform::IPv4Settings{{"172.19.0.1"},
                                              {"255.255.255.252"},
                                              {platform::IPv4Route::defaultRoute()},
                                              {{"10.0.0.0", "255.0.0.0"}}};
  first.mtu = 1420;
  // Differs from first in the MTU alone, so the comparisons below also depend on that field.
  TunnelNetworkSettings second = first;
  second.mtu = 1280;

  // Turns the asynchronous completion into a return value. The promise is a local captured by
  // reference, so the helper must not return before the completion has run.
  const auto apply = [&](const TunnelNetworkSettings& settings) {
    std::promise<std::optional<Error>> done;
    provider.setTunnelNetworkSettings(
        settings, [&](std::optional<Error> error) { done.set_value(std::move(error)); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(2s), std::future_status::ready);
    return future.get();
  };
  std::promise<std::thread::id> completionThread;
  // Goes straight to the host, not through the provider, and becomes request 0 in the record.
  host->setTunnelNetworkSettings(std::nullopt, [&](std::optional<Error>) {
    completionThread.set_value(std::this_thread::get_id());
  });
  EXPECT_NE(completionThread.get_future().get(), std::this_thread::get_id());

  EXPECT_EQ(apply(first), std::nullopt);
  const Error refused{platform::kPlatformErrorDomain, 7, "refused", std::nullopt, nullptr};
  // Stays in force until it is cleared with nullopt below.
  host->failNetworkSettingsWith(refused);
  EXPECT_EQ(apply(second), refused);
  EXPECT_EQ(host->appliedSettings(), first);  // a refused request changes nothing
  host->failNetworkSettingsWith(std::nullopt);
  EXPECT_EQ(apply(second), std::nullopt);
  EXPECT_EQ(host->appliedSettings(), second);

  // Refused requests are recorded too, each with its result, so index 2 holds the refused attempt
  // and index 3 the successful repeat.
  const auto requests = host->settingsRequests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].settings, std::nullopt);
  EXPECT_EQ(requests[1].settings, first);
  EXPECT_EQ(requests[2].result, refused);
  EXPECT_EQ(requests[3].result, std::nullopt);
  // Four requests have already been made, so even a wait of zero succeeds.
  EXPECT_TRUE(host->waitForSettingsRequests(4, 0ms));
}

// The provider reads the configuration through the host on each call, so replacing it there
// changes what the provider returns next.
TEST(FakeTunnelHost, HandsOverProtocolFlowAndRecordsCancellations) {
  auto host = std::make_shared<FakeTunnelHost>();
  auto provider = std::make_shared<MinimalProvider>(host);
  EXPECT_EQ(provider->protocolConfiguration(), nullptr);  // no protocol object

  host->setProtocolConfiguration(std::make_shared<platform::VpnProtocol>());
  EXPECT_EQ(std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(
                provider->protocolConfiguration()),
            nullptr);  // not a tunnel-provider protocol

  auto tunnel = std::make_shared<platform::TunnelProviderProtocol>();
  tunnel->providerBundleIdentifier = "com.vantorq.vpn.PacketTunnel";
  host->setProtocolConfiguration(tunnel);
  auto seen = std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(
      provider->protocolConfiguration());
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(seen->providerConfiguration.has_value());
  // A copy is filled in and handed over, leaving the object already given to the host unchanged.
  auto configured = std::make_shared<platform::TunnelProviderProtocol>(*tunnel);
  configured->providerConfiguration =
      platform::ProviderDictionary{{"vlessConfig", "vless://x"}, {"healthSocksPort", 31808}};
  host->setProtocolConfiguration(configured);
  seen = std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(
      provider->protocolConfiguration());
  ASSERT_NE(seen, nullptr);
  ASSERT_TRUE(seen->providerConfiguration.has_value());
  // The dictionary keeps JSON types: the port stays a number and the configuration stays text.
  EXPECT_TRUE(seen->providerConfiguration->at("healthSocksPort").is_number_integer());
  EXPECT_TRUE(seen->providerConfiguration->at("vlessConfig").is_string());

  // Addresses are compared because the provider must pass on the host's own flow, not a copy.
  EXPECT_EQ(&provider->packetFlow(), &host->flow());

  const Error failure{"com.vantorq.vpn.PacketTunnel", 3, "xray не запустился: x", "x", nullptr};
  // The join fixes the order of the two cancellations. The second has no error and is still
  // recorded, as an empty entry.
  std::thread([&] { provider->cancelTunnelWithError(failure); }).join();
  provider->cancelTunnelWithError(std::nullopt);
  ASSERT_TRUE(host->waitForCancellations(2, 1s));
  EXPECT_EQ(host->cancellations(), (std::vector<std::optional<Error>>{failure, std::nullopt}));
}

TEST(TunnelProvider, DefaultEntryPointsCompleteAtOnce) {
  MinimalProvider provider(std::make_shared<FakeTunnelHost>());
  bool replied = false;
  // Starts with a value, so that finding nullopt afterwards proves the handler delivered it.
  std::optional<std::vector<std::uint8_t>> reply = std::vector<std::uint8_t>{1};
  provider.handleAppMessage({'s', 't', 'a', 't', 's'}, [&](auto answer) {
    replied = true;
    reply = std::move(answer);
  });
  EXPECT_TRUE(replied);
  EXPECT_EQ(reply, std::nullopt);
  provider.handleAppMessage({'x'}, nullptr);  // no reply wanted: must not call an empty handler

  // The flag is a plain bool, read right after the call: the completion is expected to run before
  // sleep returns, on the same thread.
  bool slept = false;
  provider.sleep([&] { slept = true; });
  EXPECT_TRUE(slept);
  provider.wake();
  // A provider without a host is refused at construction.
  EXPECT_THROW(MinimalProvider(nullptr), std::invalid_argument);
}

// The underlying error is printed in full inside braces, and a missing reason or underlying error
// leaves out its part of the text.
TEST(Error, PlainTextFormIncludesReasonAndUnderlyingError) {
  auto underlying = std::make_shared<Error>(Error{"com.vantorq.platform", 7, "refused"});
  const Error error{"com.vantorq.vpn.PacketTunnel", 4, "Ошибка: refused", std::nullopt, underlying};
  EXPECT_EQ(error.text(),
            "Error Domain=com.vantorq.vpn.PacketTunnel Code=4 \"Ошибка: refused\" "
            "UnderlyingError={Error Domain=com.vantorq.platform Code=7 \"refused\"}");
  const Error withReason{"d", 5, "desc", "why", nullptr};
  EXPECT_EQ(withReason.text(), "Error Domain=d Code=5 \"desc\" FailureReason=\"why\"");

  // The copy shares the same underlying object at first. It then gets one with another code, and
  // after that a separate object with equal content, which must compare equal again.
  Error different = error;
  different.underlyingError = std::make_shared<Error>(Error{"com.vantorq.platform", 8, "refused"});
  EXPECT_FALSE(error == different);  // underlying errors compare by value
  different.underlyingError = std::make_shared<Error>(*underlying);
  EXPECT_TRUE(error == different);
}

// The values used are exact in binary floating point, so comparing them with EXPECT_EQ is sound.
TEST(Clock, ManualClockMovesOnlyWhenToldAndTheSystemClockFollowsRealTime) {
  platform::testing::ManualClock clock(1000.0);
  EXPECT_EQ(clock.now(), 1000.0);
  clock.advance(2.5);
  EXPECT_EQ(clock.now(), 1002.5);
  // Sets an absolute time, which may lie before the current one: from 1002.5 back to 50.
  clock.set(50.0);
  EXPECT_EQ(clock.now(), 50.0);

  const double real = platform::systemClock()->now();
  // std::time counts whole seconds, so the two can differ by almost one second even when read
  // together; two seconds leave room for that.
  EXPECT_LT(std::fabs(real - static_cast<double>(std::time(nullptr))), 2.0);
}

}  // namespace
