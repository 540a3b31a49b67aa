// The netlink path monitor against the kernel, in a network namespace of the test's own: links go
// down, default routes appear on other kinds of interface, IPv6 comes and goes, and the
// tunnel's own interface changes nothing.
#include "platform/extension/netlink_path_monitor.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/testing/process_resources.h"

namespace {

using platform::InterfaceType;
using platform::NetworkPath;
using platform::PathStatus;
using platform::extension::NetlinkPathMonitor;

constexpr auto kPatience = std::chrono::seconds(60);

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    output.append(buffer.data(), n);
  }
  ::pclose(pipe);
  return output;
}

NetworkPath path(PathStatus status, bool v4, bool v6, std::vector<InterfaceType> types) {
  NetworkPath value;
  value.status = status;
  value.supportsIPv4 = v4;
  value.supportsIPv6 = v6;
  value.interfaceTypes = std::move(types);
  return value;
}

std::string describe(const NetworkPath& value) {
  std::string text = value.status == PathStatus::satisfied ? "satisfied" : "unsatisfied";
  text += value.supportsIPv4 ? " v4" : "";
  text += value.supportsIPv6 ? " v6" : "";
  for (auto type : value.interfaceTypes) text += " kind" + std::to_string(static_cast<int>(type));
  return text;
}

// A TUN device held open by the test, so it is up and running like a live tunnel.
class HeldTun {
 public:
  explicit HeldTun(const char* name) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (fd_ >= 0) ::ioctl(fd_, TUNSETIFF, &request);
    run(std::string("ip link set ") + name + " up");
  }
  ~HeldTun() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

class NetlinkPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::filesystem::exists("/dev/net/tun")) {
      GTEST_SKIP() << "needs root and /dev/net/tun (the tests run as root in CI)";
    }
    run("ip link add vq-eth type veth peer name vq-peer");
    run("ip link set vq-peer up && ip link set vq-eth up");
    run("ip addr add 192.0.2.1/24 dev vq-eth");
    run("ip route add default via 192.0.2.254 dev vq-eth");
  }
  void TearDown() override { run("ip link del vq-eth"); }

  void startMonitor(const char* tunnel = "vq-tunnel") {
    monitor_ = std::make_shared<NetlinkPathMonitor>(tunnel);
    monitor_->setPathUpdateHandler([this](const NetworkPath& update) {
      std::lock_guard lock(mutex_);
      updates_.push_back(update);
      changed_.notify_all();
    });
    monitor_->start(queue_);
  }

  // Waits for the next update, which must be `expected`: an update for anything else (noise, or
  // one notification of a change) shows up as a mismatch, since a real change always follows.
  void expectNext(const NetworkPath& expected) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kPatience, [&] { return updates_.size() > seen_; }))
        << "no update; waiting for " << describe(expected);
    EXPECT_EQ(describe(updates_[seen_]), describe(expected));
    ++seen_;
  }

  std::size_t updateCount() {
    std::lock_guard lock(mutex_);
    return updates_.size();
  }

  std::shared_ptr<platform::dispatch::Queue> queue_ =
      platform::dispatch::Queue::create("test.path");
  std::shared_ptr<NetlinkPathMonitor> monitor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<NetworkPath> updates_;
  std::size_t seen_ = 0;
};

const auto kWired = InterfaceType::wiredEthernet;

TEST_F(NetlinkPaths, ReportsEachRealChangeOnceWithTheRightKinds) {
  startMonitor();
  expectNext(path(PathStatus::satisfied, true, false, {kWired}));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(describe(monitor_->currentPath()), describe(updates_[0]));
  }

  // Noise: an address elsewhere and a route that is no default change nothing.
  run("ip addr add 127.0.0.2/8 dev lo && ip route add 198.51.100.0/24 via 192.0.2.254");
  run("ip link set vq-eth down");
  expectNext(path(PathStatus::unsatisfied, false, false, {}));

  // A default route on another kind of interface (a TUN held open counts as other).
  HeldTun other("vq-other");
  run("ip addr add 203.0.113.1/24 dev vq-other && ip route add default dev vq-other");
  expectNext(path(PathStatus::satisfied, true, false, {InterfaceType::other}));

  run("ip link set vq-eth up && ip route add default via 192.0.2.254 dev vq-eth metric 5");
  expectNext(path(PathStatus::satisfied, true, false, {kWired, InterfaceType::other}));
  run("ip link del vq-other");
  expectNext(path(PathStatus::satisfied, true, false, {kWired}));

  // IPv6 comes (an address alone is no route) and goes.
  run("ip -6 addr add 2001:db8::1/64 dev vq-eth nodad");
  run("ip -6 route add default via 2001:db8::fe dev vq-eth");
  expectNext(path(PathStatus::satisfied, true, true, {kWired}));
  run("ip -6 route del default via 2001:db8::fe dev vq-eth");
  expectNext(path(PathStatus::satisfied, true, false, {kWired}));

  monitor_->cancel();
  const auto before = updateCount();
  run("ip link set vq-eth down");
  queue_->sync([] {});
  EXPECT_EQ(updateCount(), before);  // nothing after cancel
}

TEST_F(NetlinkPaths, TheTunnelsOwnInterfaceNeverCounts) {
  startMonitor("vq-tunnel");
  expectNext(path(PathStatus::satisfied, true, false, {kWired}));
  HeldTun tunnel("vq-tunnel");
  run("ip addr add 172.19.0.1/30 dev vq-tunnel && ip route add default dev vq-tunnel metric 1");
  run("ip -6 addr add fdfe:dcba:9876::1/126 dev vq-tunnel nodad");
  run("ip -6 route add default dev vq-tunnel");
  // Then a real change: it must be the next update, so nothing came for the tunnel.
  run("ip link set vq-eth down");
  expectNext(path(PathStatus::unsatisfied, false, false, {}));
}

TEST_F(NetlinkPaths, CancelLeavesNoDescriptorOrThreadBehind) {
  platform::dispatch::Queue::main()->sync([] {});
  queue_->sync([] {});
  const auto descriptors = platform::testing::descriptorCount();
  const auto threads = platform::testing::baselineThreadCount();
  for (bool beforeFirstUpdate : {false, true}) {
    SCOPED_TRACE(beforeFirstUpdate ? "cancelled at once" : "cancelled after an update");
    {
      auto monitor = std::make_shared<NetlinkPathMonitor>("vq-tunnel");
      monitor->setPathUpdateHandler([](const NetworkPath&) {});
      monitor->start(queue_);
      if (!beforeFirstUpdate) {
        EXPECT_TRUE(platform::testing::eventually(
            [&] { return monitor->currentPath().status == PathStatus::satisfied; }, kPatience));
      }
      monitor->cancel();
    }
    queue_->sync([] {});
    EXPECT_TRUE(platform::testing::eventually(
        [&] { return platform::testing::descriptorCount() == descriptors; }, kPatience))
        << platform::testing::descriptorCount() << " descriptors, " << descriptors << " before";
    EXPECT_TRUE(platform::testing::eventually(
        [&] { return platform::testing::threadCount() == threads; }, kPatience))
        << platform::testing::threadCount() << " threads, " << threads << " before";
  }
}

}  // namespace
