// A provider on the test-double platform, with the real engine library behind it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "PacketTunnelProvider.h"
#include "ProviderTestAccess.h"
#include "platform/testing/fake_tunnel_host.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/test_environment.h"

namespace platform {
// A failed start's error as a reader wants it in a test failure.
inline void PrintTo(const Error& error, std::ostream* out) {
  *out << error.domain << " " << error.code << ": " << error.localizedDescription;
}
}  // namespace platform

namespace provider_test {

using namespace std::chrono_literals;
using Access = PacketTunnelProviderTestAccess;

// A link to a server that the tests never reach: the engine dials only when traffic flows.
inline const std::string kLink =
    "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@127.0.0.1:9?type=tcp&security=none#test";

inline std::size_t openDescriptors() {
  return platform::testing::descriptorCount();
}
inline std::size_t threads() {
  return platform::testing::threadCount();
}

inline bool isOpen(int fd) {
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

// Packets as the system hands them over: the version nibble of the family, then filler.
inline platform::Packet ipv4Packet(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0xAB);
  bytes[0] = 0x45;
  return {bytes, platform::kProtocolFamilyIPv4};
}

inline platform::Packet ipv6Packet(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0xCD);
  bytes[0] = 0x60;
  return {bytes, platform::kProtocolFamilyIPv6};
}

inline std::shared_ptr<platform::TunnelProviderProtocol> storedConfiguration(
    std::optional<platform::ProviderDictionary> configuration) {
  auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
  protocol->providerBundleIdentifier = "com.vantorq.vpn.PacketTunnel";
  protocol->providerConfiguration = std::move(configuration);
  return protocol;
}

class ProviderTest : public ::testing::Test {
 protected:
  using Options = PacketTunnelProvider::Options;

  // The builder reads the engine's log settings from the group container: an empty one per test.
  platform::testing::TemporaryGroupContainer container_;

  void SetUp() override {
    host_ = std::make_shared<platform::testing::FakeTunnelHost>();
    provider_ = PacketTunnelProvider::create(host_);
  }

  void TearDown() override {
    if (provider_) stop();
  }

  // Starts and waits for the completion; the error it gave.
  std::optional<platform::Error> start(Options options) {
    std::promise<std::optional<platform::Error>> done;
    auto result = done.get_future();
    provider_->startTunnel(std::move(options), [&done](std::optional<platform::Error> error) {
      done.set_value(error);
    });
    if (result.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the start did not complete";
      return std::nullopt;
    }
    return result.get();
  }

  std::optional<platform::Error> startWithLink(const std::string& link = kLink) {
    return start(Options{{{"vlessConfig", link}}});
  }

  void stop(platform::StopReason reason = platform::StopReason::userInitiated) {
    std::promise<void> done;
    auto finished = done.get_future();
    provider_->stopTunnel(reason, [&done] { done.set_value(); });
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the stop did not complete";
  }

  // Waits until every task already submitted to the queue has run.
  static void drain(const std::shared_ptr<platform::dispatch::Queue>& queue) {
    queue->sync([] {});
  }

  std::shared_ptr<platform::testing::FakeTunnelHost> host_;
  std::shared_ptr<PacketTunnelProvider> provider_;
};

}  // namespace provider_test
