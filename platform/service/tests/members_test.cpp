// What members of the service's group may do to each other and to the service: each sees only
// its own configurations, and none can make the service hold memory, descriptors or its thread
// beyond its bounds.
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket.h"
#include "platform/testing/process_resources.h"
#include "raw_client.h"
#include "service_process.h"

namespace platform::service::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::testing::eventually;

// Users with no entry of their own on the machine, members through the group the tests' service
// serves ("nogroup").
constexpr uid_t kFirstMember = 61000;

gid_t memberGroup() {
  group* entry = ::getgrnam("nogroup");
  return entry ? entry->gr_gid : 65534;
}

// Runs `work` as member number `n`, with its own connection to the service.
std::string asMember(int n, const fs::path& socket,
                     const std::function<std::string(int fd)>& work) {
  const gid_t gid = memberGroup();
  return asUser(kFirstMember + n, gid, {gid}, [&] {
    ipc::Descriptor connection(connectTo(socket));
    if (!connection) return std::string("connect failed");
    return work(connection.get());
  });
}

json configuration(const std::string& link) {
  return {{"identifier", ""},
          {"localizedDescription", "Vantorq VPN"},
          {"enabled", true},
          {"protocol",
           {{"serverAddress", "Vantorq VPN"},
            {"providerBundleIdentifier", "com.vantorq.vpn.PacketTunnel"},
            {"providerConfiguration", {{"vlessConfig", link}}},
            {"designatedRequirement", nullptr}}}};
}

// A reply's error description, or "ok".
std::string outcome(const std::optional<json>& reply) {
  if (!reply) return "no reply";
  if (auto error = reply->find("error"); error != reply->end()) {
    return error->value("description", "error");
  }
  return "ok";
}

// Reads until the service ends the connection: true when it did, false when it stayed open
// (no more data within the time-out) or failed otherwise.
bool endsWithin(int fd, std::chrono::seconds limit, std::size_t* replies = nullptr) {
  receiveTimeout(fd, limit);
  ipc::FrameDecoder decoder;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto item = decoder.next()) {
      if (replies && std::holds_alternative<json>(*item)) ++*replies;
    }
  }
}

std::uint64_t residentKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  }
  return 0;
}

// The service's own CPU time so far, in clock ticks.
std::uint64_t cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  std::uint64_t user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return user + system;
}

class Members : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the group's members";
    // The members reach the socket through the test's folder.
    ::chmod(directories_.directory.path().c_str(), 0711);
    service_ = std::make_unique<ServiceProcess>(directories_.state, directories_.socket);
  }

  ServiceDirectories directories_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(Members, EachSeesChangesAndStartsOnlyItsOwnConfigurations) {
  const fs::path& socket = directories_.socket;
  std::string first = asMember(0, socket, [](int fd) {
    auto saved = requestOn(
        fd,
        {{"type", "save"}, {"configuration", configuration("vless://first-secret@192.0.2.1:1")}});
    return saved ? saved->value("identifier", "") : "";
  });
  ASSERT_FALSE(first.empty());

  // The second member finds nothing of the first's, whichever way it asks.
  std::string seen = asMember(1, socket, [&](int fd) {
    std::ostringstream out;
    auto all = requestOn(fd, {{"type", "loadAll"}});
    out << "loadAll " << (all ? all->dump() : "none") << "\n";
    for (const char* type : {"load", "remove", "start", "sendMessage"}) {
      json request = {{"type", type}, {"identifier", first}};
      if (std::string(type) == "sendMessage") request["message"] = "c3RhdHM=";
      out << type << " " << outcome(requestOn(fd, request)) << "\n";
    }
    auto status = requestOn(fd, {{"type", "status"}, {"identifier", first}});
    out << "status " << (status ? status->value("status", -1) : -1) << "\n";
    auto error = requestOn(fd, {{"type", "lastDisconnectError"}, {"identifier", first}});
    out << "lastError " << (error ? error->value("lastError", json()).dump() : "none") << "\n";
    json replaced = configuration("vless://second@192.0.2.1:1");
    replaced["identifier"] = first;
    out << "save " << outcome(requestOn(fd, {{"type", "save"}, {"configuration", replaced}}))
        << "\n";
    out << "own "
        << outcome(requestOn(fd, {{"type", "save"},
                                  {"configuration", configuration("vless://second@192.0.2.1:1")}}));
    return out.str();
  });
  EXPECT_EQ(seen.find("first-secret"), std::string::npos) << seen;
  EXPECT_NE(seen.find("loadAll {\"configurations\":[],"), std::string::npos) << seen;
  EXPECT_NE(seen.find("load The VPN configuration was removed or never saved"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("remove The VPN configuration was removed or never saved"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("start The VPN configuration is not saved"), std::string::npos) << seen;
  EXPECT_NE(seen.find("sendMessage The VPN tunnel is not running"), std::string::npos) << seen;
  EXPECT_NE(seen.find("status 0\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("lastError null\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("save The VPN configuration was removed or never saved"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("own ok"), std::string::npos) << seen;

  // The first member's is untouched and still only its own; root sees both.
  std::string mine = asMember(0, socket, [](int fd) {
    auto all = requestOn(fd, {{"type", "loadAll"}});
    return all ? all->dump() : "none";
  });
  EXPECT_NE(mine.find("first-secret"), std::string::npos) << mine;
  EXPECT_EQ(mine.find("vless://second"), std::string::npos) << mine;
  EXPECT_EQ(loadAll().managers.size(), 2u);
}

TEST_F(Members, AFrameThatNeverCompletesIsCutAndOthersAreServed) {
  ipc::Descriptor slow(connectTo(directories_.socket));
  ASSERT_TRUE(slow);
  // A header announcing a megabyte, and then a little of it.
  std::string frame =
      ipc::encodeFrame({{"type", "loadAll"}, {"id", 1}, {"pad", std::string(1 << 20, 'x')}});
  ASSERT_EQ(::write(slow.get(), frame.data(), 100), 100);
  EXPECT_EQ(loadAll().error, std::nullopt);  // meanwhile the service serves others
  EXPECT_TRUE(endsWithin(slow.get(), std::chrono::seconds(60)));
  EXPECT_TRUE(service_->waitForOutput("a message did not arrive in time"));
}

TEST_F(Members, AConnectionThatDoesNotReadItsRepliesIsCut) {
  // Replies of about a megabyte each.
  auto manager = productConfiguration({{"vlessConfig", std::string(1 << 20, 'x')}});
  ASSERT_EQ(save(manager), std::nullopt);
  std::string result = asMember(0, directories_.socket, [](int fd) {
    // Its own configuration, so that its replies are large too.
    json large = configuration(std::string(1 << 20, 'y'));
    if (outcome(requestOn(fd, {{"type", "save"}, {"configuration", large}})) != "ok") {
      return std::string("not saved");
    }
    // Asks forty times without reading: far more than one connection may leave unread.
    const std::string frame = ipc::encodeFrame({{"type", "loadAll"}, {"id", 2}});
    for (int i = 0; i < 40; ++i) {
      if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) break;
    }
    std::size_t replies = 0;
    bool ended = endsWithin(fd, std::chrono::seconds(60), &replies);
    return std::string(ended ? "cut" : "open") + " after " + std::to_string(replies);
  });
  EXPECT_TRUE(result.starts_with("cut after ")) << result;
  EXPECT_NE(result, "cut after 40") << result;
  EXPECT_TRUE(service_->waitForOutput("peer stopped reading"));
  EXPECT_EQ(loadAll().error, std::nullopt);
}

TEST_F(Members, OneUserCannotTakeEveryConnection) {
  std::string answers = asMember(0, directories_.socket, [&](int) {
    std::vector<ipc::Descriptor> held;
    std::string last;
    // One more than a user may hold (the one asMember opened is the first).
    for (int i = 1; i <= 64; ++i) {
      held.emplace_back(connectTo(directories_.socket));
      auto reply = requestOn(held.back().get(), {{"type", "status"}, {"identifier", "x"}});
      last = reply ? reply->value("type", "") + " " + outcome(reply) : "closed";
      if (i == 63 && last != "reply ok") return "connection " + std::to_string(i) + ": " + last;
    }
    return last;
  });
  EXPECT_EQ(answers, "closed") << answers;
  // Root, and other users, are still served.
  EXPECT_EQ(loadAll().error, std::nullopt);
  EXPECT_EQ(asMember(1, directories_.socket,
                     [](int fd) {
                       return outcome(requestOn(fd, {{"type", "loadAll"}}));
                     }),
            "ok");
}

TEST_F(Members, OutOfDescriptorsTheServiceWaitsInsteadOfSpinning) {
  const pid_t pid = service_->pid();
  const std::size_t open =
      platform::testing::countEntries(("/proc/" + std::to_string(pid) + "/fd").c_str());
  rlimit previous{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &previous), 0);
  rlimit limit{open + 4, previous.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<ipc::Descriptor> held;
  for (int i = 0; i < 12; ++i) held.emplace_back(connectTo(directories_.socket));
  const fs::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  ASSERT_TRUE(
      eventually([&] { return platform::testing::countEntries(descriptors.c_str()) >= open + 4; },
                 std::chrono::seconds(60)));
  // A second of the service's life with connections waiting that it cannot take.
  const std::uint64_t before = cpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t used = cpuTicks(pid) - before;
  EXPECT_LT(used, static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK) / 4))
      << used << " ticks in one second";
  EXPECT_TRUE(service_->waitForOutput("cannot accept a connection"));
  // Descriptors come free: the waiting connections are taken and served.
  held.clear();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &previous, nullptr), 0);
  EXPECT_EQ(loadAll().error, std::nullopt);
  EXPECT_TRUE(service_->waitForOutput("accepting connections again"));
}

TEST_F(Members, MemoryStaysBoundedWhileFiftyMembersMisbehave) {
  // The cap: what the service may hold for clients, twice the largest message being handled, its
  // store, and the rest of the process.
  constexpr std::uint64_t kCapMiB = 256;
  const fs::path& socket = directories_.socket;
  const std::uint64_t startKiB = residentKiB(service_->pid(), "VmRSS:");
  constexpr int kMembers = 50;
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> members;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  for (int n = 0; n < kMembers; ++n) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(release[1]);
      ::close(ready[0]);
      const gid_t gid = memberGroup();
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(kFirstMember + n) != 0) {
        ::_exit(3);
      }
      std::vector<ipc::Descriptor> held;
      auto open = [&] {
        held.emplace_back(connectTo(socket));
        return held.back().get();
      };
      // A configuration of its own, so that its replies weigh something.
      int fd = open();
      requestOn(fd, {{"type", "save"}, {"configuration", configuration(std::string(100000, 'z'))}});
      // Frames announced as large as may be, left unfinished.
      for (int i = 0; i < 2; ++i) {
        std::string frame = ipc::encodeFrame(
            {{"type", "save"}, {"id", 1}, {"pad", std::string(ipc::kMaxBodyBytes - 64, 'p')}});
        ::send(open(), frame.data(), frame.size() / 2, MSG_NOSIGNAL);
      }
      // Requests whose replies are never read.
      const std::string ask = ipc::encodeFrame({{"type", "loadAll"}, {"id", 2}});
      for (int i = 0; i < 2; ++i) {
        int unread = open();
        for (int j = 0; j < 400; ++j) {
          if (::send(unread, ask.data(), ask.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
      (void)!::write(ready[1], "r", 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // until the test has looked
      ::_exit(0);
    }
    members.push_back(child);
  }
  ::close(ready[1]);
  int readyCount = 0;
  char byte;
  while (readyCount < kMembers && ::read(ready[0], &byte, 1) == 1) ++readyCount;
  ::close(ready[0]);
  EXPECT_EQ(readyCount, kMembers);
  // Root is still served while they hold on.
  EXPECT_EQ(loadAll().error, std::nullopt);
  const std::uint64_t peakKiB = residentKiB(service_->pid(), "VmHWM:");
  ::close(release[1]);
  for (pid_t member : members) ::waitpid(member, nullptr, 0);
  ::close(release[0]);
  std::printf("the service's resident memory: %llu MiB at start, peak %llu MiB (cap %llu MiB)\n",
              static_cast<unsigned long long>(startKiB / 1024),
              static_cast<unsigned long long>(peakKiB / 1024),
              static_cast<unsigned long long>(kCapMiB));
  EXPECT_LT(peakKiB / 1024, kCapMiB);
  EXPECT_EQ(loadAll().error, std::nullopt);
}

}  // namespace
}  // namespace platform::service::testing
