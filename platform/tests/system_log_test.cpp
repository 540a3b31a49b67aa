/*
 * Checks that captures of the system log keep lines unchanged, in order and across threads, and
 * that a nested capture takes the lines while it lives.
 */
#include "platform/system_log.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(SystemLog, CaptureRecordsLinesInOrderAcrossThreads) {
  platform::SystemLogCapture capture;
  platform::systemLog("🔵 first %s %n");  // a line is data, never a format
  // Joined at once, so "second" is recorded before the lines are compared.
  std::thread([] { platform::systemLog("second"); }).join();
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"🔵 first %s %n", "second"}));
}

TEST(SystemLog, CapturesNest) {
  platform::SystemLogCapture outer;
  {
    platform::SystemLogCapture inner;
    platform::systemLog("inner");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"inner"});
  }
  // The inner capture is gone by now, so this line reaches the outer one, which holds nothing from
  // the inner block.
  platform::systemLog("outer");
  EXPECT_EQ(outer.lines(), std::vector<std::string>{"outer"});
}

}  // namespace
