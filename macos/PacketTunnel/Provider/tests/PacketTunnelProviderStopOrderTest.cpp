// The stop closes neither end of the socket pair while the engine still runs. This program
// replaces close() to look at the engine's state at the moment each end is closed, so it is a
// program of its own and stays out of the sanitizer builds.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "ProviderTestSupport.h"

namespace {

std::atomic<int> watchedEngineFd{-1};
std::atomic<int> watchedPacketFd{-1};
std::atomic<int> closedWhileEngineRan{0};
std::atomic<int> closedAfterEngineStopped{0};
std::string engineLogPath;  // written before the watch starts

// The engine's TUN inbound writes its closing line when the engine stops.
bool engineHasStopped() {
  std::stringstream text;
  text << std::ifstream(engineLogPath).rdbuf();
  return text.str().find("inbound tun-in: read ") != std::string::npos;
}

}  // namespace

extern "C" int close(int fd) {
  if (fd >= 0 && (fd == watchedEngineFd.load() || fd == watchedPacketFd.load())) {
    (engineHasStopped() ? closedAfterEngineStopped : closedWhileEngineRan).fetch_add(1);
  }
  return static_cast<int>(::syscall(SYS_close, fd));
}

namespace {

using namespace provider_test;

TEST_F(ProviderTest, EngineStopsBeforeEitherEndOfThePairCloses) {
  std::ofstream(container_.path() / "preferences.json") << R"({"vantorq.xray_log_level":"info"})";
  engineLogPath = (container_.path() / "xray-error.log").string();
  ASSERT_EQ(startWithLink(), std::nullopt);
  watchedEngineFd = provider_->engineFd();
  watchedPacketFd = provider_->packetFd();
  ASSERT_FALSE(engineHasStopped());

  stop();
  drain(Access::bridgeQueue(
      *provider_));  // the provider end closes in the read source's cancel handler
  watchedEngineFd = watchedPacketFd = -1;
  EXPECT_EQ(closedWhileEngineRan.load(), 0);
  EXPECT_EQ(closedAfterEngineStopped.load(), 2);
}

}  // namespace
