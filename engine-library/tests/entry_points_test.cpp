#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine_library.h"

namespace {

// XrayLastError as an owned text; nothing for a null pointer.
std::optional<std::string> lastError() {
  std::unique_ptr<char, decltype(&std::free)> text(XrayLastError(), &std::free);
  if (!text) return std::nullopt;
  return std::string(text.get());
}

TEST(EngineLibrary, EmptyConfigurationIsRefused) {
  EXPECT_EQ(XrayStart("", 3), 1);
  EXPECT_EQ(lastError(), "empty Xray config JSON");
  EXPECT_EQ(XrayStart(nullptr, 3), 1);
  EXPECT_EQ(lastError(), "empty Xray config JSON");
}

TEST(EngineLibrary, RefusedConfigurationKeepsTheEngineTextUntilTheNextStart) {
  EXPECT_EQ(XrayStart("not json", 7), 1);
  auto first = lastError();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(lastError(), first) << "reading does not clear it";
  EXPECT_STREQ(std::getenv("xray.tun.fd"), "7");
  EXPECT_STREQ(std::getenv("xray.location.asset"), "");
  EXPECT_STREQ(std::getenv("xray.location.cert"), "");
  EXPECT_EQ(std::getenv("xray.mph.cache"), nullptr);

  XrayStop();  // nothing runs: nothing changes
  EXPECT_EQ(lastError(), first);
}

TEST(EngineLibrary, ConfigurationThatIsNotUtf8FailsAtTheRequest) {
  EXPECT_EQ(XrayStart("{\"a\":\"\xC3\"}", 3), 1);
  auto error = lastError();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("UTF-8"), std::string::npos) << *error;
}

}  // namespace

namespace {

// A document the engine runs: a TUN inbound on the descriptor and a direct outbound.
constexpr const char* kRunnable =
    R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"xray0","mtu":1420}}],)"
    R"("outbounds":[{"tag":"direct","protocol":"freedom","settings":{}}]})";

TEST(EngineLibrary, StartStopAndStartAgainOnTheSameDescriptor) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  ASSERT_EQ(XrayStart("not json", pair[0]), 1);
  ASSERT_TRUE(lastError());

  ASSERT_EQ(XrayStart(kRunnable, pair[0]), 0);
  EXPECT_EQ(lastError(), std::nullopt) << "a successful start clears the last error";
  EXPECT_EQ(std::string(std::getenv("xray.tun.fd")), std::to_string(pair[0]));
  XrayStop();
  EXPECT_NE(::fcntl(pair[0], F_GETFD), -1) << "the descriptor stays open";
  EXPECT_EQ(lastError(), std::nullopt) << "a clean stop records nothing";

  ASSERT_EQ(XrayStart(kRunnable, pair[0]), 0);
  // Frames still reach the engine's end after the restart: the engine reads and drops them.
  const unsigned char frame[] = {0, 0, 0, 2, 0x45, 0, 0, 20};
  EXPECT_EQ(::send(pair[1], frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
  XrayStop();
  XrayStop();  // nothing left to stop
  EXPECT_NE(::fcntl(pair[0], F_GETFD), -1);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
