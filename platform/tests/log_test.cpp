/*
 * Checks how log lines are rendered, how a format is matched against its arguments, and how
 * captures collect the result. Formatting is tested directly through formatLogLine, and the
 * matching rule both at run time and in static assertions. The Logger test then follows whole
 * calls into LogCapture, where the newest live capture receives the records.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::formatLogLine;
using platform::LogCapture;
using platform::Logger;
using platform::LogLevel;
using platform::LogRecord;
namespace log_format = platform::log_format;

// Text marked private is replaced by "<private>", while plain %s and public text are shown. The
// integer extremes need the full signed and unsigned 64-bit ranges: a detour through a narrower or
// signed type would change them.
TEST(LogFormat, RendersThePlaceholdersTheProviderUses) {
  const std::string text = "builtin";
  // Each line is rendered while the table is built, because the rows differ in the number and
  // types of their arguments.
  const struct {
    std::string rendered;
    std::string expected;
  } cases[] = {
      {formatLogLine("startTunnel config=%{public}s healthPort=%ld", text, 31808L),
       "startTunnel config=builtin healthPort=31808"},
      {formatLogLine("socketpair failed errno=%d", 24), "socketpair failed errno=24"},
      {formatLogLine("tunnelStopped reason=%{public}s raw=%ld", std::string_view("unknown(raw=99)"),
                     std::int64_t{99}),
       "tunnelStopped reason=unknown(raw=99) raw=99"},
      {formatLogLine("plain %s and %{private}s", "shown", "hidden"), "plain shown and <private>"},
      {formatLogLine("extremes %lld %llu %hhd %zu", std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::uint64_t>::max(), static_cast<signed char>(-5),
                     std::size_t{7}),
       "extremes -9223372036854775808 18446744073709551615 -5 7"},
      {formatLogLine("100%% done, %d%%", 3), "100% done, 3%"},
      // Argument text is data: placeholders inside it are printed, not expanded.
      {formatLogLine("uri=%{public}s", "vless://%s%n%{public}s@h"), "uri=vless://%s%n%{public}s@h"},
      {formatLogLine("Не удалось собрать Xray TUN конфиг: %{public}s", "причина"),
       "Не удалось собрать Xray TUN конфиг: причина"},
      {formatLogLine("xray engine start scheduled"), "xray engine start scheduled"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rendered, c.expected);
}

// The number of placeholders must equal the number of arguments, and kinds are compared position
// by position. A doubled percent sign takes no argument, and a format that breaks off inside a
// placeholder does not match.
TEST(LogFormat, ChecksPlaceholdersAgainstArgumentKinds) {
  using log_format::Kind;
  const struct {
    std::string_view format;
    // Length modifiers do not matter here: %hd and %lld both ask for Kind::integer.
    std::vector<Kind> kinds;
    bool matches;
  } cases[] = {
      {"a=%{public}s b=%ld", {Kind::text, Kind::integer}, true},
      {"%d %i %u %hd %lu %lld %zd %jd", std::vector<Kind>(8, Kind::integer), true},
      {"no placeholders, 100%%", {}, true},
      {"%{public}s", {Kind::integer}, false},  // kind mismatch
      {"%d", {Kind::text}, false},
      {"%d %d", {Kind::integer}, false},              // too few arguments
      {"%d", {Kind::integer, Kind::integer}, false},  // too many
      {"%ls", {Kind::text}, false},                   // wide text is not supported
      {"%f", {Kind::integer}, false},                 // nor anything else
      {"%{public}@", {Kind::text}, false},
      {"trailing %", {}, false},
      {"trailing %l", {Kind::integer}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_format::matches(c.format, c.kinds), c.matches) << c.format;
  }
  // The same check runs at compile time for every logging call.
  static constexpr Kind kOneInteger[] = {Kind::integer};
  // These are evaluated by the compiler, so a wrong answer stops the build of the tests. They also
  // prove that matches can be used in a constant expression.
  static_assert(log_format::matches("x=%ld", kOneInteger));
  static_assert(!log_format::matches("x=%{public}s", kOneInteger));
}

// Captures nest like a stack: while inner lives it takes the records, and outer gets them again
// afterwards.
TEST(Logger, CaptureRecordsLevelsAndLinesInOrderAcrossThreadsAndNests) {
  const Logger log("com.vantorq.vpn", "VPN");
  EXPECT_EQ(log.subsystem(), "com.vantorq.vpn");
  EXPECT_EQ(log.category(), "VPN");

  LogCapture outer;
  log.debug("startTunnel begin");
  // The join makes the order certain: the thread has logged its line before the test logs another.
  std::thread([&] { log.info("port=%ld", 31808L); }).join();
  {
    LogCapture inner;
    log.notice("inner %{public}s", "only");
    EXPECT_EQ(inner.records(), (std::vector<LogRecord>{{LogLevel::notice, "inner only"}}));
  }
  log.error("networkSettings error: %{public}s", "refused");

  // Three records, not four: "inner only" went to the inner capture and was not passed on.
  EXPECT_EQ(outer.records(),
            (std::vector<LogRecord>{{LogLevel::debug, "startTunnel begin"},
                                    {LogLevel::info, "port=31808"},
                                    {LogLevel::error, "networkSettings error: refused"}}));
  EXPECT_EQ(outer.lines().back(), "networkSettings error: refused");
  // Empties the capture while it is still alive.
  outer.clear();
  EXPECT_TRUE(outer.records().empty());
}

}  // namespace
