#include <gtest/gtest.h>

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
