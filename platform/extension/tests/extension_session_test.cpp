// The session's rules with a provider the test scripts: one tunnel at a time, one reply per
// request even when the provider drops or repeats a completion, and the way the process ends.
// The real provider in a real process is tested with the extension program.
#include "platform/extension/extension_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "platform/extension/extension_errors.h"
#include "platform/ipc/messages.h"
#include "platform/testing/process_resources.h"
#include "service_peer.h"

namespace {

using namespace extension_test;
using platform::extension::ExtensionErrorCode;
using platform::extension::ExtensionSession;

// Starts and stops at once with no error and echoes messages; the test swaps in other message
// handling. The test reads and sets its state from its own thread, hence the lock.
class ScriptedProvider final : public platform::TunnelProvider {
 public:
  using MessageHandler = std::function<void(std::vector<std::uint8_t>, MessageCompletion)>;
  using TunnelProvider::TunnelProvider;

  void startTunnel(std::optional<platform::ProviderDictionary>, StartCompletion done) override {
    ++starts_;
    done(std::nullopt);
  }
  void stopTunnel(platform::StopReason reason, StopCompletion done) override {
    {
      std::lock_guard lock(mutex_);
      stopReasons_.push_back(static_cast<int>(reason));
    }
    done();
  }
  void handleAppMessage(std::vector<std::uint8_t> message, MessageCompletion done) override {
    MessageHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = onMessage_;
    }
    if (handler) return handler(std::move(message), std::move(done));
    if (done) done(std::move(message));
  }

  int starts() const { return starts_.load(); }
  std::vector<int> stopReasons() const {
    std::lock_guard lock(mutex_);
    return stopReasons_;
  }
  void setMessageHandler(MessageHandler handler) {
    std::lock_guard lock(mutex_);
    onMessage_ = std::move(handler);
  }

 private:
  std::atomic<int> starts_{0};
  mutable std::mutex mutex_;
  std::vector<int> stopReasons_;
  MessageHandler onMessage_;
};

class ExtensionSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exitStatus_ = std::make_shared<std::promise<int>>();
    auto pair = ChannelPair::make();
    peer_ = std::make_unique<ServicePeer>(std::move(pair.service));
    session_ = ExtensionSession::create(
        std::move(pair.extension),
        [this](std::shared_ptr<platform::TunnelHost> host) {
          auto provider = std::make_shared<ScriptedProvider>(std::move(host));
          std::lock_guard lock(providerMutex_);
          ++factoryCalls_;
          provider_ = provider;
          return provider;
        },
        [exited = exitStatus_](int status) { exited->set_value(status); });
    session_->start();
    auto hello = peer_->receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->body, (json{{"type", "hello"},
                                 {"version", 1},
                                 {"bundleIdentifier", "com.vantorq.vpn.PacketTunnel"}}));
  }

  void TearDown() override { session_.reset(); }

  // Sends a request and returns its reply's body.
  json ask(json request) {
    const std::uint64_t id = nextId_++;
    request["id"] = id;
    EXPECT_TRUE(peer_->send(request));
    auto reply = peer_->replyTo(id);
    EXPECT_TRUE(reply.has_value()) << request.dump();
    return reply ? reply->body : json();
  }

  static std::optional<std::int64_t> errorCode(const json& reply) {
    if (!reply.contains("error")) return std::nullopt;
    return reply["error"]["code"].get<std::int64_t>();
  }

  json start() {
    return ask({{"type", "startTunnel"}, {"options", nullptr}, {"protocol", nullptr}});
  }
  json stop() { return ask({{"type", "stopTunnel"}, {"reason", 1}}); }
  json message(const std::string& text) {
    return ask({{"type", "appMessage"},
                {"message", platform::ipc::encodeBytes({text.begin(), text.end()})},
                {"wantsReply", true}});
  }

  // The provider the factory made last (made on the session's queue).
  std::shared_ptr<ScriptedProvider> provider() {
    std::lock_guard lock(providerMutex_);
    return provider_;
  }
  int factoryCalls() {
    std::lock_guard lock(providerMutex_);
    return factoryCalls_;
  }

  std::unique_ptr<ServicePeer> peer_;
  std::shared_ptr<ExtensionSession> session_;
  std::mutex providerMutex_;
  std::shared_ptr<ScriptedProvider> provider_;
  int factoryCalls_ = 0;
  std::shared_ptr<std::promise<int>> exitStatus_;  // each session's own
  std::uint64_t nextId_ = 1;
};

TEST_F(ExtensionSessionTest, OneTunnelAtATimeWithOneProviderPerProcess) {
  EXPECT_EQ(errorCode(message("status")), static_cast<int>(ExtensionErrorCode::noTunnelRunning));
  EXPECT_EQ(errorCode(start()), std::nullopt);
  EXPECT_EQ(errorCode(start()), static_cast<int>(ExtensionErrorCode::tunnelAlreadyRunning));
  EXPECT_EQ(errorCode(stop()), std::nullopt);
  EXPECT_EQ(errorCode(stop()), std::nullopt) << "a stop with no tunnel completes at once";
  EXPECT_EQ(errorCode(start()), std::nullopt) << "a new start once the stop completed";
  EXPECT_EQ(factoryCalls(), 1);
  EXPECT_EQ(provider()->starts(), 2);
  EXPECT_EQ(provider()->stopReasons(), std::vector<int>{1});
}

TEST_F(ExtensionSessionTest, EveryRequestGetsExactlyOneReply) {
  ASSERT_EQ(errorCode(start()), std::nullopt);
  provider()->setMessageHandler([](std::vector<std::uint8_t> bytes, auto done) {
    const std::string text(bytes.begin(), bytes.end());
    if (text == "drop") return;  // the completion goes without being called
    if (text == "twice") done(std::vector<std::uint8_t>{'1'});
    if (text == "none") return done(std::nullopt);
    done(std::vector<std::uint8_t>{'2'});
  });
  EXPECT_EQ(errorCode(message("drop")), static_cast<int>(ExtensionErrorCode::requestDropped));
  EXPECT_EQ(message("twice")["message"], platform::ipc::encodeBytes({'1'}));
  EXPECT_TRUE(message("none")["message"].is_null());
  // Had "twice" been answered twice, this reply would not be the next message.
  const std::uint64_t id = nextId_++;
  peer_->send({{"type", "appMessage"},
               {"id", id},
               {"message", platform::ipc::encodeBytes({'x'})},
               {"wantsReply", false}});
  auto next = peer_->receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, (json{{"type", "reply"}, {"id", id}, {"message", nullptr}}));
}

TEST_F(ExtensionSessionTest, TheProcessEndsOnExitOrWhenTheServiceGoes) {
  struct Case {
    const char* name;
    bool running;
    bool closeChannel;  // else the exit notice
  };
  bool first = true;
  for (const Case c : {Case{"exit, idle", false, false}, Case{"exit, running", true, false},
                       Case{"channel closed, running", true, true}}) {
    SCOPED_TRACE(c.name);
    if (!std::exchange(first, false)) SetUp();
    if (c.running) {
      ASSERT_EQ(errorCode(start()), std::nullopt);
    }
    if (c.closeChannel) {
      peer_->close();
    } else {
      peer_->send({{"type", "exit"}});
    }
    auto status = exitStatus_->get_future();
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    if (c.running) {
      EXPECT_EQ(provider()->stopReasons(), std::vector<int>{0}) << "stopped before the end";
    }
    if (!c.closeChannel) {
      EXPECT_TRUE(peer_->waitForEnd()) << "the channel closes with it";
    }
    session_.reset();
  }
}

TEST(ExtensionSessionResources, SessionsLeaveNoDescriptorOrThreadBehind) {
  platform::dispatch::Queue::main()->sync([] {});
  const auto descriptorsBefore = platform::testing::descriptorCount();
  const auto threadsBefore = platform::testing::baselineThreadCount();
  for (int round = 0; round < 20; ++round) {
    auto pair = ChannelPair::make();
    ServicePeer peer(std::move(pair.service));
    auto session = ExtensionSession::create(
        std::move(pair.extension),
        [](std::shared_ptr<platform::TunnelHost> host) {
          return std::make_shared<ScriptedProvider>(std::move(host));
        },
        [](int) {});
    session->start();
    peer.send({{"type", "startTunnel"}, {"id", 1}});
    ASSERT_TRUE(peer.replyTo(1));
    peer.send({{"type", "exit"}});
    ASSERT_TRUE(peer.waitForEnd());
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
