// The Linux network backend against the kernel, in a network namespace of the test's own: an
// uplink veth pair with documentation addresses and a default route stands for the machine's
// network; the tunnel's device, addresses, routes, rules and resolver file are read back with
// `ip` and by sending packets.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "fake_resolved.h"
#include "linux_network_backend.h"
#include "platform/extension/tun_packet_flow.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/test_environment.h"

namespace platform::service {
namespace {

namespace fs = std::filesystem;
using platform::testing::eventually;

constexpr std::uint32_t kTable = 7470;
constexpr uid_t kExtensionUid = 4242;
constexpr const char* kOriginalResolver = "nameserver 192.0.2.53\n";

// Runs a shell command; its standard output and error.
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

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The settings the provider builds, with the server pinned at 203.0.113.7.
TunnelNetworkSettings productSettings() {
  TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "198.18.0.1";
  IPv4Settings v4;
  v4.addresses = {"172.19.0.1"};
  v4.subnetMasks = {"255.255.255.252"};
  v4.includedRoutes = {IPv4Route::defaultRoute()};
  for (int octet = 1; octet <= 223; ++octet) {
    if (octet == 10 || octet == 17 || octet == 127) continue;
    v4.includedRoutes.push_back({std::to_string(octet) + ".0.0.0", "255.0.0.0"});
  }
  v4.excludedRoutes = {{"10.0.0.0", "255.0.0.0"},
                       {"192.168.0.0", "255.255.0.0"},
                       {"172.16.0.0", "255.240.0.0"},
                       {"17.0.0.0", "255.0.0.0"},
                       {"203.0.113.7", "255.255.255.255"}};
  settings.ipv4Settings = v4;
  IPv6Settings v6;
  v6.addresses = {"fdfe:dcba:9876::1"};
  v6.networkPrefixLengths = {126};
  v6.includedRoutes = {IPv6Route::defaultRoute()};
  settings.ipv6Settings = v6;
  settings.dnsSettings = DnsSettings{{"1.1.1.1", "8.8.4.4"}, std::vector<std::string>{""}};
  settings.mtu = 1420;
  return settings;
}

class LinuxNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/dev/net/tun")) {
      GTEST_SKIP() << "needs root and /dev/net/tun (the tests run as root in CI)";
    }
    // The machine's network as the tunnel finds it: an uplink with a default route.
    run("ip link add vq-uplink type veth peer name vq-gateway");
    run("ip link set vq-uplink up && ip link set vq-gateway up");
    run("ip addr add 192.0.2.1/24 dev vq-uplink");
    run("ip route add default via 192.0.2.254 dev vq-uplink");
    ASSERT_NE(run("ip route show default").find("vq-uplink"), std::string::npos);
    { std::ofstream(resolverFile()) << kOriginalResolver; }
  }

  void TearDown() override { run("ip link del vq-uplink"); }

  fs::path resolverFile() const { return directory_.path() / "resolv.conf"; }

  LinuxNetworkOptions options() const {
    LinuxNetworkOptions options;
    options.table = kTable;
    options.extensionUid = kExtensionUid;
    options.resolverFile = resolverFile();
    options.stateDirectory = directory_.path() / "state";
    options.dns = LinuxNetworkOptions::Dns::file;
    return options;
  }

  // Which way the kernel sends `destination` (for the extension's user when `asExtension`).
  static std::string routeOf(const std::string& destination, bool asExtension = false) {
    return run("ip route get " + destination +
               (asExtension ? " uid " + std::to_string(kExtensionUid) : ""));
  }

  // Nothing of a session is left: device, rules, table, resolver file.
  void expectNothingApplied() {
    EXPECT_EQ(::if_nametoindex("vantorq0"), 0u);
    std::string rules = run("ip rule show; ip -6 rule show");
    for (const char* priority : {"7460:", "7461:", "7462:", "7463:", "7464:", "7465:"}) {
      EXPECT_EQ(rules.find(priority), std::string::npos) << rules;
    }
    EXPECT_EQ(
        run("{ ip route show table all; ip -6 route show table all; } | grep -c 'table 7470'"),
        "0\n");
    EXPECT_EQ(readFile(resolverFile()), kOriginalResolver);
    EXPECT_FALSE(fs::exists(directory_.path() / "state" / "resolver-backup" / "resolv.conf"));
  }

  platform::testing::TemporaryDirectory directory_;
};

TEST_F(LinuxNetwork, AppliesTheDeviceRoutesRulesAndResolverAndRemovesThemAll) {
  LinuxNetworkBackend backend(options());
  ipc::Descriptor tunnel;
  ASSERT_EQ(backend.apply("one", productSettings(), tunnel), std::nullopt);
  ASSERT_TRUE(tunnel);

  std::string link = run("ip -o link show vantorq0");
  EXPECT_NE(link.find("mtu 1420"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  std::string addresses = run("ip -o addr show dev vantorq0");
  EXPECT_NE(addresses.find("inet 172.19.0.1 peer 198.18.0.1/30"), std::string::npos) << addresses;
  EXPECT_NE(addresses.find("inet6 fdfe:dcba:9876::1/126"), std::string::npos) << addresses;
  EXPECT_EQ(run("ip route show table 7470 | wc -l"), "221\n");

  struct Case {
    const char* destination;
    bool asExtension;
    const char* expected;  // appears in `ip route get`
    const char* absent;
  } cases[] = {
      {"10.20.30.40", false, "dev vq-uplink", "vantorq0"},  // an excluded range
      {"172.20.0.1", false, "dev vq-uplink", "vantorq0"},   // an excluded range
      {"203.0.113.7", false, "dev vq-uplink", "vantorq0"},  // the pinned server
      {"198.51.100.9", false, "dev vantorq0 table 7470", "vq-uplink"},
      {"2001:db8::1", false, "dev vantorq0 table 7470", "vq-uplink"},
      // The extension's own traffic never enters its tunnel.
      {"198.51.100.9", true, "dev vq-uplink", "vantorq0"},
      {"1.1.1.1", true, "dev vq-uplink", "vantorq0"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.destination) + (each.asExtension ? " as the extension" : ""));
    std::string route = routeOf(each.destination, each.asExtension);
    EXPECT_NE(route.find(each.expected), std::string::npos) << route;
    EXPECT_EQ(route.find(each.absent), std::string::npos) << route;
  }
  EXPECT_EQ(readFile(resolverFile()).find("nameserver 1.1.1.1\nnameserver 8.8.4.4\n") ==
                std::string::npos,
            false)
      << readFile(resolverFile());
  EXPECT_EQ(backend.describe()["one"]["device"], "vantorq0");

  ipc::Descriptor none;
  ASSERT_EQ(backend.apply("one", std::nullopt, none), std::nullopt);
  tunnel.reset();
  expectNothingApplied();
  EXPECT_TRUE(backend.describe().empty());
}

TEST_F(LinuxNetwork, TheExtensionWithoutAnUplinkIsRefusedRatherThanTunnelled) {
  LinuxNetworkBackend backend(options());
  ipc::Descriptor tunnel;
  ASSERT_EQ(backend.apply("one", productSettings(), tunnel), std::nullopt);
  run("ip route del default");
  std::string route = routeOf("198.51.100.9", true);
  EXPECT_EQ(route.find("vantorq0"), std::string::npos) << route;
  EXPECT_NE(route.find("unreachable"), std::string::npos) << route;
}

TEST_F(LinuxNetwork, NewSettingsReplaceTheOldOnTheSameDevice) {
  LinuxNetworkBackend backend(options());
  ipc::Descriptor tunnel;
  ASSERT_EQ(backend.apply("one", productSettings(), tunnel), std::nullopt);
  const unsigned device = ::if_nametoindex("vantorq0");

  // A server switch: another pinned address, another MTU, no IPv6.
  auto next = productSettings();
  next.ipv4Settings->excludedRoutes.back() = {"203.0.113.99", "255.255.255.255"};
  next.ipv6Settings.reset();
  next.dnsSettings->servers = {"9.9.9.9"};
  next.mtu = 1400;
  ipc::Descriptor again;
  ASSERT_EQ(backend.apply("one", next, again), std::nullopt);
  EXPECT_FALSE(again);  // the extension keeps the device it has
  EXPECT_EQ(::if_nametoindex("vantorq0"), device);
  EXPECT_NE(run("ip -o link show vantorq0").find("mtu 1400"), std::string::npos);
  EXPECT_NE(routeOf("203.0.113.7").find("dev vantorq0"), std::string::npos);
  EXPECT_NE(routeOf("203.0.113.99").find("dev vq-uplink"), std::string::npos);
  EXPECT_EQ(run("ip -o -6 addr show dev vantorq0 scope global"), "");
  EXPECT_EQ(run("ip -6 route show table 7470"), "");
  EXPECT_EQ(readFile(resolverFile()).find("1.1.1.1"), std::string::npos);
  EXPECT_NE(readFile(resolverFile()).find("nameserver 9.9.9.9\n"), std::string::npos);

  backend.clear("one");
  expectNothingApplied();
}

TEST_F(LinuxNetwork, WhileNewSettingsReplaceTheOldNothingFallsBackToTheMainTable) {
  LinuxNetworkBackend backend(options());
  ipc::Descriptor tunnel;
  ASSERT_EQ(backend.apply("one", productSettings(), tunnel), std::nullopt);
  // The kernel's own account of every rule change, in order. A marker rule before and after
  // tells when the monitor listens and when it has seen everything.
  const std::string log = (directory_.path() / "rules.log").string();
  FILE* monitor = ::popen(("echo $$; exec ip -4 monitor rule > " + log + " 2>&1").c_str(), "r");
  ASSERT_NE(monitor, nullptr);
  pid_t monitorPid = 0;
  ASSERT_EQ(std::fscanf(monitor, "%d", &monitorPid), 1);
  auto mark = [&](const char* table, std::chrono::milliseconds wait) {
    run(std::string("ip rule add priority 100 table ") + table);
    bool seen = eventually(
        [&] { return readFile(log).find("lookup " + std::string(table)) != std::string::npos; },
        wait);
    run(std::string("ip rule del priority 100 table ") + table);
    return seen;
  };
  bool ready = false;
  // Repeated until the monitor has subscribed; then every change after it is in the log.
  for (int attempt = 0; attempt < 1200 && !ready; ++attempt) {
    ready = mark("101", std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready);
  ipc::Descriptor again;
  ASSERT_EQ(backend.apply("one", productSettings(), again), std::nullopt);
  ASSERT_TRUE(mark("102", std::chrono::seconds(60)));
  ::kill(monitorPid, SIGTERM);
  ::pclose(monitor);

  std::string changes = readFile(log);
  changes = changes.substr(changes.rfind("lookup 101"));
  const auto guard = changes.find("7465:\tfrom all unreachable");
  const auto firstRemoval = changes.find("Deleted 746");
  ASSERT_NE(guard, std::string::npos) << changes;
  EXPECT_LT(guard, firstRemoval) << changes;
  const auto guardRemoved = changes.find("Deleted 7465:");
  ASSERT_NE(guardRemoved, std::string::npos) << changes;
  EXPECT_GT(guardRemoved, changes.rfind("7463:\tfrom all lookup 7470")) << changes;
  EXPECT_EQ(run("ip rule show | grep -c '^746[45]:'"), "0\n");

  backend.clear("one");
  expectNothingApplied();
}

TEST_F(LinuxNetwork, RefusedSettingsLeaveNothingHalfAppliedAndKeepWhatRan) {
  struct Case {
    const char* name;
    std::function<void(TunnelNetworkSettings&)> spoil;
  } cases[] = {
      {"a mask with a gap", [](auto& s) { s.ipv4Settings->subnetMasks = {"255.0.255.0"}; }},
      {"a text for an address", [](auto& s) { s.ipv4Settings->addresses = {"tunnel"}; }},
      {"an MTU too small", [](auto& s) { s.mtu = 100; }},
      // Valid texts the kernel itself refuses, after some of the settings went in.
      {"a route with host bits",
       [](auto& s) {
         s.ipv4Settings->includedRoutes.push_back({"1.2.3.4", "255.0.0.0"});
       }},
  };
  for (bool running : {false, true}) {
    for (const auto& each : cases) {
      SCOPED_TRACE(std::string(each.name) + (running ? " over running settings" : ""));
      LinuxNetworkBackend backend(options());
      ipc::Descriptor tunnel;
      if (running) {
        ASSERT_EQ(backend.apply("one", productSettings(), tunnel), std::nullopt);
      }
      auto settings = productSettings();
      each.spoil(settings);
      ipc::Descriptor refusedTunnel;
      auto error = backend.apply("one", settings, refusedTunnel);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->localizedDescription, "The tunnel's network settings are not valid");
      EXPECT_FALSE(refusedTunnel);
      if (running) {
        // What ran before runs on, whole.
        EXPECT_NE(routeOf("198.51.100.9").find("dev vantorq0 table 7470"), std::string::npos);
        EXPECT_NE(routeOf("203.0.113.7").find("dev vq-uplink"), std::string::npos);
        EXPECT_EQ(run("ip route show table 7470 | wc -l"), "221\n");
        EXPECT_NE(readFile(resolverFile()).find("nameserver 1.1.1.1"), std::string::npos);
        EXPECT_EQ(backend.describe()["one"]["mtu"], 1420);
        backend.clear("one");
      }
      tunnel.reset();
      expectNothingApplied();
    }
  }
}

// With systemd-resolved on the system bus (a stand-in on a bus of the test's own), the tunnel's
// link gets the servers, the routing domain "~." and the default route, the resolver file is left
// alone, and the link is reverted when the settings go; a refusal by resolved fails the
// application and leaves nothing behind, resolved's link included.
TEST_F(LinuxNetwork, WithSystemdResolvedTheTunnelsLinkGetsTheServersAndEveryName) {
  testing::FakeResolved resolved(directory_.path());
  ASSERT_TRUE(resolved.ready());
  platform::testing::ScopedEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS", resolved.address());
  auto withResolved = options();
  withResolved.dns = LinuxNetworkOptions::Dns::automatic;
  auto settings = productSettings();
  settings.dnsSettings->servers = {"1.1.1.1", "2001:db8::53"};
  {
    LinuxNetworkBackend backend(withResolved);
    ipc::Descriptor tunnel;
    ASSERT_EQ(backend.apply("one", settings, tunnel), std::nullopt);
    const std::string link = std::to_string(::if_nametoindex("vantorq0"));
    EXPECT_EQ(resolved.calls(), (std::vector<std::string>{
                                    "SetLinkDNS " + link + " 2:1.1.1.1 10:2001:db8::53",
                                    "SetLinkDomains " + link + " ~.",
                                    "SetLinkDefaultRoute " + link + " yes",
                                }));
    EXPECT_EQ(readFile(resolverFile()), kOriginalResolver);
    EXPECT_EQ(backend.describe()["one"]["resolver"], "systemd-resolved");
    ipc::Descriptor none;
    ASSERT_EQ(backend.apply("one", std::nullopt, none), std::nullopt);
    tunnel.reset();
    ASSERT_FALSE(resolved.calls().empty());
    EXPECT_EQ(resolved.calls().back(), "RevertLink " + link);
    expectNothingApplied();
  }

  resolved.refuse("SetLinkDomains");
  const std::size_t before = resolved.calls().size();
  LinuxNetworkBackend backend(withResolved);
  ipc::Descriptor tunnel;
  const auto error = backend.apply("one", settings, tunnel);
  ASSERT_TRUE(error);
  EXPECT_FALSE(tunnel);
  const auto calls = resolved.calls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].rfind("SetLinkDNS ", 0), 0u) << calls[before];
  EXPECT_EQ(calls[before + 1].rfind("RevertLink ", 0), 0u) << calls[before + 1];
  expectNothingApplied();
}

// A UDP datagram in an IPv4 packet with a correct header checksum (and no UDP checksum).
std::vector<std::uint8_t> udpPacket(const char* source, const char* destination, std::uint16_t port,
                                    const std::string& payload) {
  std::vector<std::uint8_t> packet(28 + payload.size(), 0);
  packet[0] = 0x45;
  const auto total = static_cast<std::uint16_t>(packet.size());
  packet[2] = static_cast<std::uint8_t>(total >> 8);
  packet[3] = static_cast<std::uint8_t>(total);
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  ::inet_pton(AF_INET, source, &packet[12]);
  ::inet_pton(AF_INET, destination, &packet[16]);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(packet[i] << 8 | packet[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  packet[10] = static_cast<std::uint8_t>(~sum >> 8);
  packet[11] = static_cast<std::uint8_t>(~sum);
  packet[20] = 0x30;  // source port 12345
  packet[21] = 0x39;
  packet[22] = static_cast<std::uint8_t>(port >> 8);
  packet[23] = static_cast<std::uint8_t>(port);
  const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
  packet[24] = static_cast<std::uint8_t>(udpLength >> 8);
  packet[25] = static_cast<std::uint8_t>(udpLength);
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  return packet;
}

TEST_F(LinuxNetwork, PacketsCrossTheDeviceBothWaysThroughThePacketFlow) {
  LinuxNetworkBackend backend(options());
  ipc::Descriptor tunnel;
  ASSERT_EQ(backend.apply("one", productSettings(), tunnel), std::nullopt);
  extension::TunPacketFlow flow;
  flow.attach(std::move(tunnel));

  // Out of the machine into the tunnel: a datagram for the internet reaches the flow.
  struct Outgoing {
    int family;
    const char* destination;
    std::int32_t expectedFamily;
  } outgoing[] = {{AF_INET, "198.51.100.9", kProtocolFamilyIPv4},
                  {AF_INET6, "2001:db8::9", kProtocolFamilyIPv6}};
  for (const auto& each : outgoing) {
    SCOPED_TRACE(each.destination);
    int fd = ::socket(each.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (each.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(9);
      ::inet_pton(AF_INET, each.destination, &v4->sin_addr);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(9);
      ::inet_pton(AF_INET6, each.destination, &v6->sin6_addr);
      length = sizeof *v6;
    }
    const std::string payload = "into the tunnel";
    std::promise<std::vector<Packet>> read;
    auto batch = read.get_future();
    // Whatever the kernel sends on its own (router solicitations) is skipped.
    std::function<void(std::vector<Packet>)> handler = [&](std::vector<Packet> packets) {
      for (auto& packet : packets) {
        std::string bytes(packet.data.begin(), packet.data.end());
        if (bytes.find(payload) != std::string::npos) {
          read.set_value(std::move(packets));
          return;
        }
      }
      flow.readPacketObjects(handler);
    };
    flow.readPacketObjects(handler);
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       length),
              static_cast<ssize_t>(payload.size()));
    ASSERT_EQ(batch.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto packets = batch.get();
    bool found = false;
    for (const auto& packet : packets) {
      std::string bytes(packet.data.begin(), packet.data.end());
      if (bytes.find(payload) == std::string::npos) continue;
      found = true;
      EXPECT_EQ(packet.protocolFamily, each.expectedFamily);
    }
    EXPECT_TRUE(found);
    ::close(fd);
  }

  // From the tunnel into the machine: a datagram written through the flow reaches a local socket.
  int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = 0;
  ::inet_pton(AF_INET, "172.19.0.1", &local.sin_addr);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t size = sizeof local;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &size);
  timeval patience{60, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  flow.writePacketObjects(
      {{udpPacket("198.51.100.9", "172.19.0.1", ntohs(local.sin_port), "out of the tunnel"),
        kProtocolFamilyIPv4}});
  char received[64] = {};
  ssize_t n = ::recv(receiver, received, sizeof received, 0);
  EXPECT_EQ(std::string(received, n > 0 ? static_cast<std::size_t>(n) : 0), "out of the tunnel");
  ::close(receiver);
  flow.detach();
}

TEST_F(LinuxNetwork, AStartRemovesWhatACrashedRunLeft) {
  // A run that dies while applied: its device goes with its descriptors, the rest stays.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LinuxNetworkBackend backend(options());
    ipc::Descriptor tunnel;
    if (backend.apply("one", productSettings(), tunnel)) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(eventually([&] { return readFile(resolverFile()) != kOriginalResolver; },
                         std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([] { return run("ip rule show").find("7463:") != std::string::npos; },
                         std::chrono::seconds(60)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // And a device a run left persistent.
  run("ip tuntap add dev vantorq0 mode tun");
  ASSERT_NE(::if_nametoindex("vantorq0"), 0u);
  EXPECT_NE(readFile(resolverFile()), kOriginalResolver);

  LinuxNetworkBackend backend(options());
  auto notes = backend.removeLeftovers();
  EXPECT_GE(notes.size(), 3u);
  expectNothingApplied();
  EXPECT_TRUE(backend.removeLeftovers().empty());  // nothing more the second time
}

TEST_F(LinuxNetwork, AResolverFileThatWasALinkOrAbsentComesBackAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"a link",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink("/run/elsewhere/stub-resolv.conf", file);
       },
       [](const fs::path& file) {
         ASSERT_TRUE(fs::is_symlink(file));
         EXPECT_EQ(fs::read_symlink(file), "/run/elsewhere/stub-resolv.conf");
       }},
      {"absent", [](const fs::path& file) { fs::remove(file); },
       [](const fs::path& file) { EXPECT_FALSE(fs::exists(fs::symlink_status(file))); }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    each.prepare(resolverFile());
    {
      LinuxNetworkBackend backend(options());
      ipc::Descriptor tunnel;
      ASSERT_EQ(backend.apply("one", productSettings(), tunnel), std::nullopt);
      EXPECT_FALSE(fs::is_symlink(resolverFile()));
      EXPECT_NE(readFile(resolverFile()).find("nameserver 1.1.1.1"), std::string::npos);
    }
    each.check(resolverFile());
  }
}

// `ip netns exec` mounts the namespace's own file (/etc/netns/NAME/resolv.conf) over
// /etc/resolv.conf: that file is the one replaced and restored.
TEST_F(LinuxNetwork, AResolverFileMountedOverItsPathIsRewrittenInPlace) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);  // the mount stays this test's own
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const fs::path namespaceFile = directory_.path() / "netns-resolv.conf";
  const std::string original = "nameserver 192.0.2.99\n";
  std::ofstream(namespaceFile) << original;
  ASSERT_EQ(::mount(namespaceFile.c_str(), resolverFile().c_str(), nullptr, MS_BIND, nullptr), 0);
  {
    LinuxNetworkBackend backend(options());
    ipc::Descriptor tunnel;
    ASSERT_EQ(backend.apply("one", productSettings(), tunnel), std::nullopt);
    EXPECT_NE(readFile(namespaceFile).find("nameserver 1.1.1.1"), std::string::npos);
    EXPECT_EQ(readFile(resolverFile()), readFile(namespaceFile));
  }
  EXPECT_EQ(readFile(namespaceFile), original);
  ::umount(resolverFile().c_str());
}

}  // namespace
}  // namespace platform::service
