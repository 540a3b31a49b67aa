// The extension program as the platform service runs it: a process of its own with the channel at
// a descriptor named in its environment. The test plays the service: it greets, starts a tunnel
// with the real provider and engine, hands a datagram pair in place of the TUN device, sends
// provider messages, stops, and ends the process; hostile messages never end it by a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TunnelInterface.h"
#include "platform/ipc/messages.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/test_environment.h"
#include "service_peer.h"

extern char** environ;

namespace {

using namespace extension_test;
using platform::ipc::Descriptor;

constexpr int kChannelFd = 7;  // where the extension finds its channel
const std::string kLink =
    "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@192.0.2.1:443?type=tcp&security=none#x";

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// One run of the extension program.
class ExtensionProcess {
 public:
  // Starts the program with `channel` at kChannelFd and the variable set to `variable` (unset
  // when none); its standard error goes to `errors`.
  ExtensionProcess(Descriptor channel, std::optional<std::string> variable,
                   const std::filesystem::path& errors) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).starts_with("VANTORQ_PLATFORM_CHANNEL_FD=")) continue;
      environment.emplace_back(*entry);
    }
    if (variable) environment.push_back("VANTORQ_PLATFORM_CHANNEL_FD=" + *variable);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* program = VANTORQ_EXTENSION_PROGRAM;
    char* argv[] = {const_cast<char*>(program), nullptr};
    const int errorFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec. Standard error first, in case its
      // descriptor is the channel's chosen number.
      if (errorFd >= 0) ::dup2(errorFd, STDERR_FILENO);
      if (channel.get() == kChannelFd) {
        ::fcntl(kChannelFd, F_SETFD, 0);
      } else if (channel) {
        ::dup2(channel.get(), kChannelFd);
      }
      ::execve(program, argv, envp.data());
      ::_exit(127);
    }
    if (errorFd >= 0) ::close(errorFd);
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }

  ~ExtensionProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The process's exit status once it has ended; none when it still runs after `timeout` or ended
  // by a signal (a crash).
  std::optional<int> exitStatus(std::chrono::milliseconds timeout = 30s) {
    if (!status_) {
      int status = 0;
      if (pidfd_) {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
      } else {
        // A kernel without process descriptors: look every millisecond until the deadline.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
          if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
          std::this_thread::sleep_for(1ms);
        }
      }
      status_ = status;
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = -1;
  Descriptor pidfd_;
  std::optional<int> status_;
};

class SystemExtensionProcess : public ::testing::Test {
 protected:
  // Launches the extension and takes its greeting.
  void launch() {
    auto pair = ChannelPair::make();
    process_ = std::make_unique<ExtensionProcess>(std::move(pair.extension), "7", errorsFile());
    peer_ = std::make_unique<ServicePeer>(std::move(pair.service));
    auto hello = peer_->receive();
    ASSERT_TRUE(hello) << errors();
    EXPECT_EQ(hello->body, (json{{"type", "hello"},
                                 {"version", 1},
                                 {"bundleIdentifier", "com.vantorq.vpn.PacketTunnel"}}));
  }

  std::filesystem::path errorsFile() const { return container_.path() / "extension-stderr.txt"; }
  std::string errors() const {
    std::stringstream out;
    out << std::ifstream(errorsFile()).rdbuf();
    return out.str();
  }

  // Sends a request (its id chosen here) and returns the id.
  std::uint64_t send(json request) {
    const std::uint64_t id = nextId_++;
    request["id"] = id;
    EXPECT_TRUE(peer_->send(request));
    return id;
  }
  json ask(json request) {
    const auto id = send(std::move(request));
    auto reply = peer_->replyTo(id);
    EXPECT_TRUE(reply) << "no reply; the extension said: " << errors();
    return reply ? reply->body : json();
  }

  static json startRequest(std::optional<std::string> link) {
    json configuration = nullptr;
    if (link) configuration = {{"vlessConfig", *link}};
    return {{"type", "startTunnel"},
            {"options", nullptr},
            {"protocol",
             {{"serverAddress", "192.0.2.1"},
              {"providerBundleIdentifier", "com.vantorq.vpn.PacketTunnel"},
              {"providerConfiguration", configuration},
              {"designatedRequirement", nullptr}}}};
  }

  static json appMessage(const std::string& message) {
    return {{"type", "appMessage"},
            {"message", platform::ipc::encodeBytes({message.begin(), message.end()})},
            {"wantsReply", true}};
  }

  // The text of the provider's reply to a message.
  std::string providerReply(const std::string& message) {
    auto reply = ask(appMessage(message));
    auto bytes = platform::ipc::decodeBytes(reply["message"]);
    EXPECT_TRUE(bytes) << reply.dump();
    return bytes ? text(*bytes) : std::string();
  }

  // Starts a tunnel on the link: answers the settings request with `tunnel` and returns the
  // settings asked for; the start's reply goes to `startReply`.
  json startTunnel(int tunnel, json& startReply) {
    const auto id = send(startRequest(kLink));
    auto settings = peer_->receiveType("setTunnelNetworkSettings");
    if (!settings) {
      ADD_FAILURE() << "no settings request; the extension said: " << errors();
      return json();
    }
    const auto settingsId = settings->body["id"].get<std::uint64_t>();
    peer_->send(platform::ipc::reply(settingsId), {tunnel});
    auto reply = peer_->replyTo(id);
    EXPECT_TRUE(reply) << errors();
    startReply = reply ? reply->body : json();
    return settings->body["settings"];
  }

  // The engine writes its logs into the group container, a temporary one per test.
  platform::testing::TemporaryGroupContainer container_;
  std::unique_ptr<ExtensionProcess> process_;
  std::unique_ptr<ServicePeer> peer_;
  std::uint64_t nextId_ = 1;
};

TEST_F(SystemExtensionProcess, RunsATunnelFromStartToExit) {
  launch();
  auto packets = PacketPair::make();
  json startReply;
  const json settingsJson = startTunnel(packets.tunnel.get(), startReply);
  packets.tunnel.reset();  // the extension holds its own copy
  EXPECT_FALSE(startReply.contains("error")) << startReply.dump();

  auto decoded = platform::ipc::decodeSettings(settingsJson);
  ASSERT_TRUE(decoded && *decoded.value) << settingsJson.dump();
  const auto& settings = **decoded.value;
  EXPECT_EQ(settings.mtu, TunnelInterface::mtu);
  ASSERT_TRUE(settings.ipv4Settings && settings.ipv6Settings && settings.dnsSettings);
  EXPECT_EQ(settings.ipv4Settings->addresses, std::vector<std::string>{"172.19.0.1"});
  EXPECT_EQ(settings.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.252"});
  EXPECT_EQ(settings.ipv6Settings->addresses, std::vector<std::string>{"fdfe:dcba:9876::1"});
  EXPECT_EQ(settings.ipv6Settings->networkPrefixLengths, std::vector<int>{126});
  EXPECT_EQ(settings.ipv4Settings->includedRoutes.front(), platform::IPv4Route::defaultRoute());
  const auto& excluded = settings.ipv4Settings->excludedRoutes;
  EXPECT_NE(std::find(excluded.begin(), excluded.end(),
                      platform::IPv4Route{"192.0.2.1", "255.255.255.255"}),
            excluded.end())
      << "the server's own address bypasses the tunnel";
  EXPECT_EQ(settings.dnsSettings->servers, (std::vector<std::string>{"1.1.1.1", "8.8.4.4"}));

  EXPECT_EQ(providerReply("status"), R"({"running":true,"xrayStarted":true})");

  // Packets from the system reach the engine through the handed descriptor: the provider counts
  // them as uploaded.
  std::size_t sent = 0;
  for (std::size_t size : {60u, 1420u, 80u}) {
    std::vector<std::uint8_t> packet(size, 0xAB);
    packet[0] = size == 80 ? 0x60 : 0x45;
    ASSERT_EQ(::send(packets.system.get(), packet.data(), size, 0), static_cast<ssize_t>(size));
    sent += size;
  }
  const std::string uploaded = "\"uploadBytes\":" + std::to_string(sent);
  std::string stats;
  for (int attempt = 0; attempt < 3000 && stats.find(uploaded) == std::string::npos; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);
    stats = providerReply("stats");
  }
  EXPECT_NE(stats.find(uploaded), std::string::npos) << stats;

  // A message the service sends without wanting a reply is answered at once with none.
  const auto quiet = send({{"type", "appMessage"},
                           {"message", platform::ipc::encodeBytes({'h', 'i'})},
                           {"wantsReply", false}});
  auto quietReply = peer_->replyTo(quiet);
  ASSERT_TRUE(quietReply);
  EXPECT_TRUE(quietReply->body["message"].is_null());

  EXPECT_FALSE(ask({{"type", "sleep"}}).contains("error"));
  peer_->send({{"type", "wake"}});

  auto stopReply = ask({{"type", "stopTunnel"}, {"reason", 1}});
  EXPECT_FALSE(stopReply.contains("error")) << stopReply.dump();
  // The stop let the tunnel's descriptor go: the system side sees its end.
  pollfd entry{packets.system.get(), POLLIN, 0};
  char byte;
  while (::poll(&entry, 1, 30000) > 0 && ::recv(packets.system.get(), &byte, 1, 0) > 0) {
  }
  EXPECT_EQ(::recv(packets.system.get(), &byte, 1, MSG_DONTWAIT), 0)
      << "the extension still holds the tunnel";
  auto status = ask(appMessage("status"));
  EXPECT_EQ(status["error"]["code"], 4) << "no tunnel runs after the stop";

  peer_->send({{"type", "exit"}});
  EXPECT_EQ(process_->exitStatus(), 0) << errors();
  EXPECT_TRUE(peer_->waitForEnd());
}

TEST_F(SystemExtensionProcess, SessionAfterSessionLeavesNoDescriptorBehind) {
  launch();
  const auto descriptors = [this] {
    return platform::testing::countEntries(
        ("/proc/" + std::to_string(process_->pid()) + "/fd").c_str());
  };
  // The provider and its queues exist from the first session on. The provider's end of its pair
  // may still be closing when the count is taken, so it may read one high; a descriptor left
  // behind by every session still shows after the three that follow.
  std::size_t afterFirst = 0;
  for (int session = 0; session < 4; ++session) {
    SCOPED_TRACE(session);
    auto packets = PacketPair::make();
    json startReply;
    startTunnel(packets.tunnel.get(), startReply);
    packets.tunnel.reset();
    ASSERT_FALSE(startReply.contains("error")) << startReply.dump();
    ASSERT_FALSE(ask({{"type", "stopTunnel"}, {"reason", 1}}).contains("error"));
    char byte;
    EXPECT_EQ(::recv(packets.system.get(), &byte, 1, MSG_DONTWAIT), 0)
        << "the tunnel's descriptor is closed by the time the stop is answered";
    if (session == 0) afterFirst = descriptors();
  }
  EXPECT_TRUE(platform::testing::eventually([&] { return descriptors() <= afterFirst; }))
      << descriptors() << " descriptors, " << afterFirst << " after the first session";
}

TEST_F(SystemExtensionProcess, AStartWithoutConfigurationFailsWithTheProvidersError) {
  launch();
  auto reply = ask(startRequest(std::nullopt));
  auto error = platform::ipc::decodeError(reply["error"]);
  ASSERT_TRUE(error) << reply.dump();
  EXPECT_EQ(error.value->domain, "com.vantorq.vpn.PacketTunnel");
  EXPECT_EQ(error.value->code, 1);
  // The failed start left no tunnel: a new start is not refused as a second one.
  auto again = ask(startRequest(std::nullopt));
  EXPECT_EQ(again["error"]["code"], 1) << again.dump();
  // The service goes away: the extension ends.
  peer_->close();
  EXPECT_EQ(process_->exitStatus(), 0) << errors();
}

TEST_F(SystemExtensionProcess, TheServiceGoingAwayStopsARunningTunnelAndEndsTheProcess) {
  launch();
  auto packets = PacketPair::make();
  json startReply;
  startTunnel(packets.tunnel.get(), startReply);
  packets.tunnel.reset();
  ASSERT_FALSE(startReply.contains("error")) << startReply.dump();
  // A second start while the first runs is refused.
  EXPECT_EQ(ask(startRequest(kLink))["error"]["code"], 3);
  peer_->close();
  EXPECT_EQ(process_->exitStatus(), 0) << errors();
}

TEST_F(SystemExtensionProcess, MalformedRequestsAreAnsweredAndNeverEndIt) {
  launch();
  const auto malformed = 1, unknown = 2;
  struct Case {
    const char* name;
    json message;
    std::optional<int> errorCode;  // none: no reply at all
  };
  const Case cases[] = {
      {"request without id", {{"type", "startTunnel"}}, std::nullopt},
      {"id as text", {{"type", "stopTunnel"}, {"id", "7"}, {"reason", 1}}, std::nullopt},
      {"negative id", {{"type", "sleep"}, {"id", -3}}, std::nullopt},
      {"no type", {{"id", 1000}}, malformed},
      {"type as number", {{"type", 5}, {"id", 1001}}, malformed},
      {"unknown type", {{"type", "reformat"}, {"id", 1002}}, unknown},
      {"unknown notice", {{"type", "reformat"}}, std::nullopt},
      {"reply nobody asked for", {{"type", "reply"}, {"id", 99}}, std::nullopt},
      {"reason as text", {{"type", "stopTunnel"}, {"id", 1003}, {"reason", "user"}}, malformed},
      {"reason too large",
       {{"type", "stopTunnel"}, {"id", 1004}, {"reason", 1LL << 40}},
       malformed},
      {"no reason", {{"type", "stopTunnel"}, {"id", 1005}}, malformed},
      {"message not base64",
       {{"type", "appMessage"}, {"id", 1006}, {"message", "!!"}, {"wantsReply", true}},
       malformed},
      {"message missing", {{"type", "appMessage"}, {"id", 1007}, {"wantsReply", true}}, malformed},
      {"wantsReply as text",
       {{"type", "appMessage"}, {"id", 1008}, {"message", "aGk="}, {"wantsReply", "yes"}},
       malformed},
      {"options as list", {{"type", "startTunnel"}, {"id", 1009}, {"options", {1, 2}}}, malformed},
      {"protocol as text",
       {{"type", "startTunnel"}, {"id", 1010}, {"protocol", "vless"}},
       malformed},
      {"configuration as text",
       {{"type", "startTunnel"}, {"id", 1011}, {"protocol", {{"providerConfiguration", "x"}}}},
       malformed},
      {"server address as number",
       {{"type", "startTunnel"}, {"id", 1012}, {"protocol", {{"serverAddress", 5}}}},
       malformed},
      {"wake while idle", {{"type", "wake"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->send(c.message));
    // A probe behind it: its reply comes next, after the case's own reply if it has one.
    const auto probe = send({{"type", "sleep"}});
    auto first = peer_->receiveType("reply");
    ASSERT_TRUE(first) << "the extension ended: " << errors();
    if (c.errorCode) {
      EXPECT_EQ(first->body["id"], c.message["id"]);
      EXPECT_EQ(first->body["error"]["code"], *c.errorCode) << first->body.dump();
      EXPECT_EQ(first->body["error"]["domain"], "com.vantorq.platform.extension");
      first = peer_->receiveType("reply");
      ASSERT_TRUE(first);
    }
    EXPECT_EQ(first->body, (json{{"type", "reply"}, {"id", probe}}));
  }
}

TEST_F(SystemExtensionProcess, BrokenFramesCloseTheChannelAndEndIt) {
  const std::string valid = platform::ipc::encodeFrame({{"type", "sleep"}, {"id", 1}});
  std::string badJson = platform::ipc::encodeFrame({{"type", "x"}});
  badJson.back() = '!';
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"not a frame", "GET / HTTP/1.1\r\n\r\n"},
      {"newer version", "VQPL" + std::string("\x00\x02\x00\x00\x00\x00\x00\x02", 8) + "{}"},
      {"body beyond the bound", "VQPL" + std::string("\x00\x01\x00\x00\x7f\xff\xff\xff", 8)},
      {"body not JSON", badJson},
      {"descriptors that never came",
       platform::ipc::encodeFrame({{"type", "sleep"}, {"id", 2}, {"descriptors", 3}})},
      {"cut inside a frame", valid.substr(0, valid.size() - 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launch();
    ASSERT_TRUE(peer_->sendRaw(c.bytes));
    if (std::string(c.name) == "cut inside a frame") {
      ::shutdown(peer_->fd(), SHUT_WR);  // the service's end goes with half a message sent
    }
    EXPECT_TRUE(peer_->waitForEnd()) << errors();
    EXPECT_EQ(process_->exitStatus(), 0) << errors();
  }
}

TEST_F(SystemExtensionProcess, AProgramNotLaunchedByTheServiceRefusesToRun) {
  const Descriptor file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool fileAtChannel;
  };
  const Case cases[] = {
      {"variable missing", std::nullopt, false},
      {"not a number", "seven", false},
      {"trailing junk", "7x", false},
      {"descriptor not open", "999", false},
      {"not a socket", "7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor channel(c.fileAtChannel ? ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0) : -1);
    ExtensionProcess process(std::move(channel), c.variable, errorsFile());
    EXPECT_EQ(process.exitStatus(), 1);
    EXPECT_NE(errors().find("VANTORQ_PLATFORM_CHANNEL_FD"), std::string::npos) << errors();
  }
}

}  // namespace
