// The service's configurations and its manners toward clients, through the real service process
// and the real client library.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "platform/ipc/frame.h"
#include "platform/ipc/messages.h"
#include "platform/ipc/socket.h"
#include "platform/testing/process_resources.h"
#include "raw_client.h"
#include "service_process.h"

namespace platform::service::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

ProviderDictionary sampleConfiguration() {
  return {{"vlessConfig", "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@192.0.2.1:443"},
          {"xrayConfig", ""},
          {"healthSocksPort", 31808},
          {"ratio", 1.5},
          {"flag", true}};
}

TEST(ServiceConfigurations, SaveLoadAndRemoveKeepEveryField) {
  ServiceDirectories directories;
  ServiceProcess service(directories.state, directories.socket);

  auto manager = productConfiguration(sampleConfiguration());
  EXPECT_EQ(manager->connection()->status(), VpnStatus::invalid);  // not saved yet
  ASSERT_EQ(save(manager), std::nullopt);
  ASSERT_FALSE(manager->identifier().empty());
  EXPECT_EQ(manager->connection()->status(), VpnStatus::disconnected);

  auto all = loadAll();
  ASSERT_EQ(all.error, std::nullopt);
  ASSERT_EQ(all.managers.size(), 1u);
  auto loaded = all.managers[0];
  EXPECT_EQ(loaded->identifier(), manager->identifier());
  EXPECT_EQ(loaded->localizedDescription(), "Vantorq VPN");
  EXPECT_TRUE(loaded->isEnabled());
  auto protocol =
      std::dynamic_pointer_cast<const TunnelProviderProtocol>(loaded->protocolConfiguration());
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->providerBundleIdentifier, "com.vantorq.vpn.PacketTunnel");
  ASSERT_TRUE(protocol->providerConfiguration);
  // Texts, integers, fractions and booleans stay what they were.
  EXPECT_EQ(*protocol->providerConfiguration, sampleConfiguration());
  EXPECT_TRUE(protocol->providerConfiguration->at("healthSocksPort").is_number_integer());
  EXPECT_TRUE(protocol->providerConfiguration->at("flag").is_boolean());

  // A change saved through one object is seen by another after a reload.
  loaded->setEnabled(false);
  ASSERT_EQ(save(loaded), std::nullopt);
  ASSERT_EQ(load(manager), std::nullopt);
  EXPECT_FALSE(manager->isEnabled());

  ASSERT_EQ(remove(manager), std::nullopt);
  EXPECT_TRUE(loadAll().managers.empty());
  EXPECT_EQ(manager->connection()->status(), VpnStatus::invalid);
  // A removed configuration cannot be reloaded or saved back under its old name.
  EXPECT_NE(load(manager), std::nullopt);
  EXPECT_NE(save(manager), std::nullopt);
}

TEST(ServiceConfigurations, StartIsRefusedForWhatCannotRun) {
  ServiceDirectories directories;
  ServiceProcess service(directories.state, directories.socket);

  auto unsaved = productConfiguration(sampleConfiguration());
  auto refusal = unsaved->connection()->startVPNTunnel(std::nullopt);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, static_cast<std::int64_t>(VpnErrorCode::configurationInvalid));

  auto disabled = productConfiguration(sampleConfiguration());
  disabled->setEnabled(false);
  ASSERT_EQ(save(disabled), std::nullopt);
  refusal = disabled->connection()->startVPNTunnel(std::nullopt);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->domain, kVpnErrorDomain);
  EXPECT_EQ(refusal->code, static_cast<std::int64_t>(VpnErrorCode::configurationDisabled));

  // Nothing is installed in a fresh state directory.
  auto enabled = productConfiguration(sampleConfiguration());
  ASSERT_EQ(save(enabled), std::nullopt);
  refusal = enabled->connection()->startVPNTunnel(std::nullopt);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->localizedDescription, "The VPN extension is not installed");

  // No tunnel runs, so a provider message is refused at once.
  auto sent = enabled->connection()->sendProviderMessage({'s'}, nullptr);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->localizedDescription, "The VPN tunnel is not running");
}

TEST(ServiceConfigurations, WithoutTheServiceEveryOperationSaysWhy) {
  ServiceDirectories directories;  // nothing listens on its socket
  auto all = loadAll();
  ASSERT_TRUE(all.error);
  EXPECT_EQ(all.error->code, static_cast<std::int64_t>(VpnErrorCode::serviceUnavailable));
  ASSERT_TRUE(all.error->failureReason);
  EXPECT_NE(all.error->failureReason->find(directories.socket.string()), std::string::npos);
}

TEST(ServiceConfigurations, AcknowledgedSavesSurviveSigkillAtAnyMoment) {
  ServiceDirectories directories;
  std::mt19937 random(12345);
  std::mutex mutex;
  std::set<std::string> acknowledged;
  for (int round = 0; round < 8; ++round) {
    auto service = std::make_unique<ServiceProcess>(directories.state, directories.socket);
    std::size_t before = loadAll().managers.size();
    {
      std::lock_guard lock(mutex);
      // A save the kill cut off before its answer may have landed too.
      ASSERT_GE(before, acknowledged.size()) << "round " << round;
    }
    // Saves run until the kill lands somewhere among them.
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> thisRound{0};
    std::thread saver([&] {
      while (!stop) {
        auto manager = productConfiguration(sampleConfiguration());
        if (save(manager)) return;  // the service is gone
        std::lock_guard lock(mutex);
        acknowledged.insert(manager->identifier());
        ++thisRound;
      }
    });
    std::size_t saves = std::uniform_int_distribution<std::size_t>(1, 20)(random);
    platform::testing::eventually([&] { return thisRound >= saves; }, std::chrono::seconds(60));
    service->stop(SIGKILL);
    stop = true;
    saver.join();
  }
  ServiceProcess service(directories.state, directories.socket);
  std::set<std::string> found;
  for (auto& manager : loadAll().managers) found.insert(manager->identifier());
  // A save the kill cut off before its answer may or may not be there; every answered one is.
  EXPECT_TRUE(std::includes(found.begin(), found.end(), acknowledged.begin(), acknowledged.end()));
  EXPECT_EQ(service.output().find("damaged"), std::string::npos) << service.output();
}

TEST(ServiceConfigurations, DamagedFileIsKeptAsideAndWhatCanBeReadIsKept) {
  struct Case {
    const char* name;
    std::string contents;
    std::size_t readable;
  };
  json valid = ipc::encodeConfiguration({"kept", "Vantorq VPN", true, std::nullopt});
  const Case cases[] = {
      {"not JSON", "{\"version\":1,\"configurations\":[", 0},
      {"one bad entry",
       json{{"version", 1}, {"configurations", {valid, {{"identifier", 5}}}}}.dump(), 1},
      {"binary", std::string("\x00\xff\x13", 3), 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ServiceDirectories directories;
    fs::create_directories(directories.state);
    std::ofstream(directories.state / "configurations.json", std::ios::binary) << test.contents;
    ServiceProcess service(directories.state, directories.socket);
    EXPECT_EQ(loadAll().managers.size(), test.readable);
    EXPECT_NE(service.output().find("kept as"), std::string::npos) << service.output();
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(directories.state)) {
      if (entry.path().filename().string().starts_with("configurations.json.damaged-")) {
        ++aside;
        std::ifstream input(entry.path(), std::ios::binary);
        std::string kept((std::istreambuf_iterator<char>(input)), {});
        EXPECT_EQ(kept, test.contents);
      }
    }
    EXPECT_EQ(aside, 1u);
  }
}

// A value nested as deeply as a message may be, with many small items: stored as it came, not
// with a line and an indent per item.
ProviderDictionary deeplyNestedConfiguration(std::size_t items) {
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = 0; i < items; ++i) value.push_back(1);
  for (int depth = 0; depth < 55; ++depth) value = nlohmann::json::array({std::move(value)});
  auto configuration = sampleConfiguration();
  configuration["nested"] = std::move(value);
  return configuration;
}

TEST(ServiceConfigurations, TheStoreStaysCompactAndWithinItsLimits) {
  ServiceDirectories directories;
  auto service = std::make_unique<ServiceProcess>(directories.state, directories.socket);
  const fs::path file = directories.state / "configurations.json";

  // About 70 KB on the wire each.
  ASSERT_EQ(save(productConfiguration(deeplyNestedConfiguration(35'000))), std::nullopt);
  EXPECT_LT(fs::file_size(file), 100'000u);
  ASSERT_EQ(save(productConfiguration(deeplyNestedConfiguration(35'000))), std::nullopt);
  std::size_t saved = 2;

  // Saves that would pass a limit are refused, and nothing of them is written: one with too many
  // values in all, and, after large ones, one that would make the file too large.
  auto before = fs::file_size(file);
  auto refusal = save(productConfiguration(deeplyNestedConfiguration(35'000)));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->localizedDescription, "The VPN configuration could not be stored");
  EXPECT_EQ(refusal->failureReason, "the stored configurations would hold more than 80000 values");
  EXPECT_EQ(fs::file_size(file), before);
  const std::string large(3 * 1024 * 1024, 'x');
  refusal.reset();
  for (int i = 0; i < 10 && !refusal; ++i) {
    refusal = save(productConfiguration({{"vlessConfig", large}}));
    if (!refusal) ++saved;
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->failureReason, "the stored configurations would take more than 15 MiB");
  EXPECT_LE(fs::file_size(file), 15u * 1024 * 1024);

  // Everything stored is read back at the next start, in one answer; nothing is set aside.
  service.reset();
  service = std::make_unique<ServiceProcess>(directories.state, directories.socket);
  auto all = loadAll();
  EXPECT_EQ(all.error, std::nullopt) << all.error->text();
  EXPECT_EQ(all.managers.size(), saved);
  EXPECT_EQ(service->output().find("damaged"), std::string::npos) << service->output();
}

// ---- Peers ------------------------------------------------------------------------------------

// Connects as another user (in a child process) and reports what the service answered first.
std::string firstAnswerAs(const fs::path& socket, uid_t uid, gid_t gid) {
  return asUser(uid, gid, {}, [&] {
    ipc::Descriptor connection(connectTo(socket));
    if (!connection) return std::string("connect failed");
    const int fd = connection.get();
    auto frame = ipc::encodeFrame({{"type", "loadAll"}, {"id", 1}});
    (void)!::write(fd, frame.data(), frame.size());
    std::string answer;
    if (auto message = nextMessage(fd)) answer = message->value("type", "");
    // A refused peer is also disconnected: the read after the answer ends.
    char buffer[64];
    if (answer == "notAuthorized" && ::read(fd, buffer, sizeof buffer) == 0) answer += ", closed";
    return answer;
  });
}

TEST(ServicePeers, OnlyRootAndTheGroupAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ServiceDirectories directories;
  ServiceProcess service(directories.state, directories.socket);
  group* members = ::getgrnam("nogroup");
  ASSERT_NE(members, nullptr);

  struct stat status {};
  ASSERT_EQ(::stat(directories.socket.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0660u);
  EXPECT_EQ(status.st_gid, members->gr_gid);

  // The socket's mode keeps strangers out; a stranger who still reaches it (here: through a
  // group the socket lets in, but whose credentials the service does not accept) is refused.
  ::chmod(directories.directory.path().c_str(), 0711);  // other users may reach the socket
  ::chmod(directories.socket.c_str(), 0666);
  EXPECT_EQ(firstAnswerAs(directories.socket, 65534, members->gr_gid), "reply");
  EXPECT_EQ(firstAnswerAs(directories.socket, 65534, 1), "notAuthorized, closed");
  EXPECT_TRUE(service.running());
  EXPECT_EQ(loadAll().error, std::nullopt);
}

// Sends raw bytes as a client and tells whether the service answered or hung up.
std::string answerTo(const fs::path& socket, const std::string& bytes) {
  std::string whyNot;
  ipc::Descriptor connection = ipc::connectUnixSocket(socket, whyNot);
  if (!connection) return "no";
  const int fd = connection.get();
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);  // a truncated frame ends here
  const auto message = nextMessage(fd);
  if (!message) return "closed";
  return message->contains("error") ? "error" : "reply";
}

std::string frameWithBody(const std::string& body) {
  std::string frame = "VQPL";
  frame += std::string("\x00\x01\x00\x00", 4);
  std::uint32_t length = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
  return frame + body;
}

TEST(ServicePeers, MalformedMessagesGetAnErrorOrAClosedConnection) {
  ServiceDirectories directories;
  ServiceProcess service(directories.state, directories.socket);
  const std::pair<const char*, std::string> cases[] = {
      {"not a frame", "GET / HTTP/1.1\r\n\r\n"},
      {"another version", std::string("VQPL\x00\x02\x00\x00\x00\x00\x00\x02{}", 14)},
      {"length beyond the bound", std::string("VQPL\x00\x01\x00\x00\xff\xff\xff\xff", 12)},
      {"truncated body", frameWithBody("{\"type\":\"loadAll\",\"id\":1}").substr(0, 20)},
      {"not JSON", frameWithBody("{{{")},
      {"not an object", frameWithBody("[1,2]")},
      {"nested deeply", frameWithBody(std::string(100000, '[') + std::string(100000, ']'))},
      {"no id", frameWithBody("{\"type\":\"loadAll\"}")},
      {"wrong types", frameWithBody("{\"type\":7,\"id\":\"x\"}")},
      {"descriptors that never came",
       frameWithBody("{\"type\":\"loadAll\",\"id\":1,\"descriptors\":2}")},
      {"bad save",
       frameWithBody("{\"type\":\"save\",\"id\":1,\"configuration\":{\"enabled\":\"yes\"}}")},
      {"bad start options",
       frameWithBody("{\"type\":\"start\",\"id\":1,\"identifier\":\"x\",\"options\":5}")},
      {"bad message bytes",
       frameWithBody(
           "{\"type\":\"sendMessage\",\"id\":1,\"identifier\":\"x\",\"message\":\"%%%\"}")},
      {"unknown request", frameWithBody("{\"type\":\"format-disk\",\"id\":1}")},
      {"a NUL byte after the object",
       frameWithBody(std::string("{\"type\":\"loadAll\",\"id\":1}\0garbage", 33))},
      {"admin request from a member",
       frameWithBody("{\"type\":\"approve\",\"id\":1,\"bundleIdentifier\":\"x\"}")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::string answer = answerTo(directories.socket, bytes);
    EXPECT_TRUE(answer == "error" || answer == "closed") << answer;
    // The service keeps serving others.
    EXPECT_EQ(answerTo(directories.socket, frameWithBody("{\"type\":\"loadAll\",\"id\":9}")),
              "reply");
  }
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace platform::service::testing
