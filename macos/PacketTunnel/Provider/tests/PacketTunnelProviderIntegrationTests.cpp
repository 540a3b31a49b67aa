// The provider on the test-double platform with the real engine library and engine: packets from
// the system reach the engine's end, and a stop leaves no descriptor or thread behind.
#include <sys/ioctl.h>

#include <fstream>
#include <sstream>

#include "ProviderTestSupport.h"

namespace {

using namespace provider_test;

TEST_F(ProviderTest, SystemPacketsReachTheEngineAndNothingOutlivesTheProvider) {
  // The engine logs at info level into the group container, where its TUN inbound reports what
  // it read when it closes.
  std::ofstream(container_.path() / "preferences.json") << R"({"vantorq.xray_log_level":"info"})";
  platform::dispatch::Queue::main()->sync([] {});  // process-wide threads exist before counting
  provider_.reset();
  host_.reset();
  const auto descriptorsBefore = openDescriptors();
  const auto threadsBefore = threads();
  host_ = std::make_shared<platform::testing::FakeTunnelHost>();
  provider_ = PacketTunnelProvider::create(host_);

  ASSERT_EQ(startWithLink(), std::nullopt);
  auto& flow = host_->flow();
  ASSERT_TRUE(flow.waitForPendingRead(5s));
  flow.deliver({ipv4Packet(1420), ipv4Packet(60), ipv6Packet(80)});
  ASSERT_TRUE(flow.waitUntilDelivered(5s));
  ASSERT_TRUE(flow.waitForPendingRead(5s)) << "the bridge asks for the next batch";
  EXPECT_EQ(provider_->byteCounters().toEngine, 1420u + 60u + 80u);

  // The engine has read the three datagrams once nothing waits on its end any more.
  int waiting = 1;
  for (int i = 0; i < 500 && waiting != 0; ++i) {
    if (::ioctl(provider_->engineFd(), FIONREAD, &waiting) != 0) break;
    if (waiting != 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(waiting, 0) << "the engine did not read its end";
  stop();
  provider_.reset();  // joins the provider's queues
  host_.reset();

  std::stringstream text;
  text << std::ifstream(container_.path() / "xray-error.log").rdbuf();
  EXPECT_NE(text.str().find("read 2 IPv4 and 1 IPv6 packets"), std::string::npos) << text.str();
  // A cancellation still pending on the bridge queue keeps that queue until it has closed the
  // provider's end; then the queue's thread ends by itself.
  EXPECT_TRUE(platform::testing::eventually([&] { return openDescriptors() == descriptorsBefore; }))
      << openDescriptors() << " descriptors, " << descriptorsBefore << " before";
  EXPECT_TRUE(platform::testing::eventually([&] { return threads() == threadsBefore; }))
      << threads() << " threads, " << threadsBefore << " before";
}

}  // namespace
