// The provider's host over the channel, with the test as the service: settings go out as requests
// and their replies complete them, a descriptor handed with the reply carries the tunnel's packets
// both ways, and nothing stays open once the host is gone.
#include "platform/extension/channel_tunnel_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "platform/extension/extension_errors.h"
#include "platform/extension/path_monitors.h"
#include "platform/ipc/messages.h"
#include "platform/testing/process_resources.h"
#include "service_peer.h"

namespace {

using namespace extension_test;
using platform::Error;
using platform::Packet;
using platform::extension::ChannelTunnelHost;
using platform::extension::ServiceLink;
using platform::extension::TunPacketFlow;

platform::TunnelNetworkSettings sampleSettings() {
  platform::TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "192.0.2.1";
  platform::IPv4Settings v4;
  v4.addresses = {"10.0.0.2"};
  v4.subnetMasks = {"255.255.255.0"};
  v4.includedRoutes = {platform::IPv4Route::defaultRoute()};
  v4.excludedRoutes = {{"192.0.2.1", "255.255.255.255"}};
  settings.ipv4Settings = v4;
  settings.mtu = 1420;
  return settings;
}

std::vector<std::uint8_t> packetBytes(std::uint8_t first, std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0x5A);
  bytes[0] = first;
  return bytes;
}

class ChannelTunnelHostTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }

  // A fresh channel, link and host.
  void connect() {
    auto pair = ChannelPair::make();
    peer_ = std::make_unique<ServicePeer>(std::move(pair.service));
    link_ = std::make_shared<ServiceLink>(std::move(pair.extension));
    link_->start([](platform::ipc::Message) {}, [](const std::string&) {});
    host_ = std::make_shared<ChannelTunnelHost>(link_, nullptr);
  }

  // Asks for the settings and returns the request the service saw; the completion's result
  // arrives in `result`.
  json requestSettings(std::future<std::optional<Error>>& result) {
    auto done = std::make_shared<std::promise<std::optional<Error>>>();
    result = done->get_future();
    host_->setTunnelNetworkSettings(sampleSettings(), [done](std::optional<Error> error) {
      done->set_value(std::move(error));
    });
    auto request = peer_->receiveType("setTunnelNetworkSettings");
    EXPECT_TRUE(request.has_value());
    return request ? request->body : json();
  }

  // Reads one batch from the host's flow.
  std::vector<Packet> readBatch() {
    std::promise<std::vector<Packet>> batch;
    auto future = batch.get_future();
    host_->packetFlow().readPacketObjects(
        [&batch](std::vector<Packet> packets) { batch.set_value(std::move(packets)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  std::unique_ptr<ServicePeer> peer_;
  std::shared_ptr<ServiceLink> link_;
  std::shared_ptr<ChannelTunnelHost> host_;
};

TEST_F(ChannelTunnelHostTest, SettingsRepliesCompleteTheRequest) {
  const Error refused("com.vantorq.platform.service", 7, "Routes could not be applied.",
                      "no such table");
  struct Case {
    const char* name;
    std::optional<json> error;  // the reply's error member; none: the channel closes instead
    std::optional<std::int64_t> expectedCode;
    const char* expectedDomain;
  };
  const Case cases[] = {
      {"applied", json(nullptr), std::nullopt, ""},
      {"refused", platform::ipc::encodeError(refused), 7, "com.vantorq.platform.service"},
      {"unreadable error", json(5), 8, platform::extension::kExtensionErrorDomain},
      {"service gone", std::nullopt, 7, platform::extension::kExtensionErrorDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    std::future<std::optional<Error>> result;
    const json request = requestSettings(result);
    auto settings = platform::ipc::decodeSettings(request["settings"]);
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings.value, sampleSettings());
    if (c.error) {
      json reply = platform::ipc::reply(request["id"].get<std::uint64_t>());
      if (!c.error->is_null()) reply["error"] = *c.error;
      peer_->send(reply);
    } else {
      peer_->close();
    }
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    const auto error = result.get();
    ASSERT_EQ(error.has_value(), c.expectedCode.has_value());
    if (!error) continue;
    EXPECT_EQ(error->code, *c.expectedCode);
    EXPECT_EQ(error->domain, c.expectedDomain);
    if (std::string(c.name) == "refused") {
      EXPECT_EQ(*error, refused);
    }
  }
}

TEST_F(ChannelTunnelHostTest, CancellationReachesTheServiceAsANotice) {
  host_->cancelTunnelWithError(Error("com.vantorq.vpn.PacketTunnel", 3, "engine failed"));
  host_->cancelTunnelWithError(std::nullopt);
  auto first = peer_->receiveType("cancelTunnelWithError");
  auto second = peer_->receiveType("cancelTunnelWithError");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->body.contains("id"));
  auto error = platform::ipc::decodeError(first->body["error"]);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.value->code, 3);
  EXPECT_TRUE(second->body["error"].is_null());
}

TEST_F(ChannelTunnelHostTest, TheTunnelHandedWithTheReplyCarriesPacketsBothWays) {
  auto& flow = host_->packetFlow();
  // Idle until the service hands the tunnel: a write has nowhere to go, a read waits.
  flow.writePacketObjects({{packetBytes(0x45, 40), platform::kProtocolFamilyIPv4}});
  std::promise<std::vector<Packet>> early;
  auto earlyBatch = early.get_future();
  flow.readPacketObjects([&early](std::vector<Packet> packets) { early.set_value(packets); });

  auto packets = PacketPair::make();
  std::future<std::optional<Error>> result;
  const json request = requestSettings(result);
  peer_->send(platform::ipc::reply(request["id"].get<std::uint64_t>()), {packets.tunnel.get()});
  packets.tunnel.reset();  // the extension holds its own copy now
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);
  EXPECT_TRUE(host_->tunnelFlow().isAttached()) << "the tunnel is in place before the completion";
  char leftover;
  EXPECT_LT(::recv(packets.system.get(), &leftover, 1, MSG_DONTWAIT), 0)
      << "a write made while idle was dropped, not kept";

  // From the system: each packet's family from its version nibble, the waiting read served.
  const std::vector<std::pair<std::uint8_t, std::int32_t>> families = {
      {0x45, platform::kProtocolFamilyIPv4}, {0x60, platform::kProtocolFamilyIPv6}, {0x12, 0}};
  for (const auto& [first, family] : families) {
    auto bytes = packetBytes(first, 100);
    ASSERT_EQ(::send(packets.system.get(), bytes.data(), bytes.size(), 0), 100);
  }
  std::vector<Packet> received;
  ASSERT_EQ(earlyBatch.wait_for(30s), std::future_status::ready);
  for (auto& packet : earlyBatch.get()) received.push_back(std::move(packet));
  while (received.size() < families.size()) {
    for (auto& packet : readBatch()) received.push_back(std::move(packet));
  }
  ASSERT_EQ(received.size(), families.size());
  for (std::size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ(received[i], (Packet{packetBytes(families[i].first, 100), families[i].second}));
  }

  // To the system: one datagram per packet, in order.
  flow.writePacketObjects({{packetBytes(0x45, 1420), platform::kProtocolFamilyIPv4},
                           {packetBytes(0x60, 60), platform::kProtocolFamilyIPv6}});
  std::vector<std::uint8_t> buffer(2000);
  EXPECT_EQ(::recv(packets.system.get(), buffer.data(), buffer.size(), 0), 1420);
  EXPECT_EQ(buffer[0], 0x45);
  EXPECT_EQ(::recv(packets.system.get(), buffer.data(), buffer.size(), 0), 60);
  EXPECT_EQ(buffer[0], 0x60);
}

// A batch holds at most its bound, and fewer of large packets; the rest follow in order, intact.
// The packets of one batch are slices of one block, read without an allocation each.
TEST_F(ChannelTunnelHostTest, ABatchHoldsAtMostItsBoundAndTheRestFollows) {
  for (const std::size_t size : {std::size_t{64}, std::size_t{9000}}) {
    SCOPED_TRACE(std::to_string(size) + "-byte packets");
    auto packets = PacketPair::make();
    int room = 4 << 20;
    ::setsockopt(packets.system.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(packets.tunnel.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const std::size_t total = TunPacketFlow::kMaxBatch + 36;
    for (std::size_t i = 0; i < total; ++i) {
      auto bytes = packetBytes(0x45, size);
      bytes[1] = static_cast<std::uint8_t>(i);
      bytes.back() = static_cast<std::uint8_t>(i);
      ASSERT_EQ(::send(packets.system.get(), bytes.data(), bytes.size(), 0),
                static_cast<ssize_t>(size));
    }
    host_->tunnelFlow().attach(std::move(packets.tunnel));
    std::size_t seen = 0;
    bool firstBatch = true;
    while (seen < total) {
      const auto batch = readBatch();
      ASSERT_FALSE(batch.empty());
      ASSERT_LE(batch.size(), TunPacketFlow::kMaxBatch);
      if (firstBatch) {
        // Small packets fill a batch; large ones end it early, when the next might not fit.
        if (size == 64) {
          EXPECT_EQ(batch.size(), TunPacketFlow::kMaxBatch);
        } else {
          EXPECT_LT(batch.size(), TunPacketFlow::kMaxBatch);
        }
      }
      firstBatch = false;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& data = batch[i].data;
        ASSERT_EQ(data.size(), size);
        EXPECT_EQ(data[1], static_cast<std::uint8_t>(seen + i));
        EXPECT_EQ(data[size - 1], static_cast<std::uint8_t>(seen + i));
        EXPECT_EQ(batch[i].protocolFamily, platform::kProtocolFamilyIPv4);
        if (i > 0) {
          EXPECT_EQ(data.data(), batch[i - 1].data.data() + size);
        }
      }
      seen += batch.size();
    }
    EXPECT_EQ(seen, total);
  }
}

TEST(ChannelTunnelHostResources, NothingStaysOpenOnceTheHostIsGone) {
  platform::dispatch::Queue::main()->sync([] {});  // process-wide threads exist before counting
  const auto descriptorsBefore = platform::testing::descriptorCount();
  const auto threadsBefore = platform::testing::baselineThreadCount();
  {
    auto pair = ChannelPair::make();
    ServicePeer peer(std::move(pair.service));
    auto link = std::make_shared<ServiceLink>(std::move(pair.extension));
    link->start([](platform::ipc::Message) {}, [](const std::string&) {});
    platform::NetworkPath wired;
    wired.status = platform::PathStatus::satisfied;
    wired.supportsIPv4 = wired.supportsIPv6 = true;
    wired.interfaceTypes = {platform::InterfaceType::wiredEthernet};
    auto host = std::make_shared<ChannelTunnelHost>(
        link, [wired] { return std::make_shared<platform::extension::FixedPathMonitor>(wired); });
    // Two sessions' tunnels: the second replaces the first, then the host lets it go.
    for (int session = 0; session < 2; ++session) {
      auto packets = PacketPair::make();
      std::promise<void> done;
      host->setTunnelNetworkSettings(std::nullopt,
                                     [&done](std::optional<Error>) { done.set_value(); });
      auto request = peer.receiveType("setTunnelNetworkSettings");
      ASSERT_TRUE(request);
      EXPECT_TRUE(request->body["settings"].is_null());
      peer.send(platform::ipc::reply(request->body["id"].get<std::uint64_t>()),
                {packets.tunnel.get()});
      done.get_future().wait();
      host->packetFlow().readPacketObjects([](std::vector<Packet>) {});
    }
    auto monitor = host->makePathMonitor();
    std::promise<platform::NetworkPath> delivered;
    monitor->setPathUpdateHandler(
        [&delivered](const platform::NetworkPath& path) { delivered.set_value(path); });
    EXPECT_EQ(monitor->currentPath().status, platform::PathStatus::unsatisfied);
    monitor->start(platform::dispatch::Queue::create("test.path"));
    auto path = delivered.get_future().get();
    EXPECT_EQ(path.status, platform::PathStatus::satisfied);
    EXPECT_TRUE(path.supportsIPv4 && path.supportsIPv6);
    EXPECT_TRUE(path.usesInterfaceType(platform::InterfaceType::wiredEthernet));
    monitor->cancel();
    host->releaseTunnel();
    EXPECT_FALSE(host->tunnelFlow().isAttached());
  }
  EXPECT_TRUE(platform::testing::eventually([&] {
    return platform::testing::descriptorCount() == descriptorsBefore;
  })) << platform::testing::descriptorCount()
      << " descriptors, " << descriptorsBefore << " before";
  EXPECT_TRUE(platform::testing::eventually([&] {
    return platform::testing::threadCount() == threadsBefore;
  })) << platform::testing::threadCount()
      << " threads, " << threadsBefore << " before";
}

}  // namespace
