#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"
#include "XrayConfigBuilder.h"
#include "platform/system_log.h"

namespace {

using nlohmann::json;
using test_support::ConfigTest;
using test_support::ScopedEnvironment;

class BuildLog : public ConfigTest {
 protected:
  void writePreferences(const json& values) {
    std::ofstream(container_.path() / "preferences.json") << values.dump();
  }
  std::string path(const char* name) const { return (container_.path() / name).string(); }
  void writeFile(const char* name, std::uintmax_t size) {
    std::ofstream(container_.path() / name);
    std::filesystem::resize_file(container_.path() / name, size);
  }
  bool exists(const char* name) const { return std::filesystem::exists(container_.path() / name); }

  platform::SystemLogCapture log_;
};

TEST_F(BuildLog, PreferencesDecideLevelAndFiles) {
  struct Case {
    json preferences;
    const char* level;
    bool files;
  };
  const Case cases[] = {
      {json::object(), "warning", false},
      {{{"vantorq.xray_log_level", "DEBUG"}}, "debug", true},
      {{{"vantorq.xray_log_level", "verbose"}}, "warning", true},
      {{{"vantorq.xray_log_level", "none"}}, "none", true},
      {{{"vantorq.xray_log_level", 3}}, "warning", false},
      {{{"vantorq.xray_log_level", "info"}, {"vantorq.xray_file_logging_enabled", false}},
       "info",
       false},
      {{{"vantorq.xray_file_logging_enabled", true}}, "warning", true},
      {{{"vantorq.xray_file_logging_enabled", "YES"}}, "warning", true},
      {{{"vantorq.xray_file_logging_enabled", "0"}}, "warning", false},
      {{{"vantorq.xray_file_logging_enabled", 2}}, "warning", true},
      {{{"vantorq.xray_file_logging_enabled", nullptr}, {"vantorq.xray_log_level", "error"}},
       "error",
       false},
  };
  for (const auto& c : cases) {
    writePreferences(c.preferences);
    log_.clear();
    json expected = {{"loglevel", c.level}};
    if (c.files) {
      expected["access"] = path("xray-access.log");
      expected["error"] = path("xray-error.log");
    }
    EXPECT_EQ(XrayConfigBuilder::buildLog(), expected) << c.preferences.dump();
    EXPECT_EQ(log_.lines(),
              c.files ? std::vector<std::string>{"🔵 [XrayConfig] log → " + path("xray-error.log") +
                                                 " (level=" + c.level + ")"}
                      : std::vector<std::string>{});
  }
}

TEST_F(BuildLog, UnreadablePreferencesReadAsEmpty) {
  std::ofstream(container_.path() / "preferences.json") << "{not json";
  EXPECT_EQ(XrayConfigBuilder::buildLog(), json({{"loglevel", "warning"}}));
}

TEST_F(BuildLog, RotationDeletesFilesOfTwoMebibytesOrMore) {
  writePreferences({{"vantorq.xray_log_level", "info"}});
  writeFile("xray-access.log", 2'097'152);
  writeFile("xray-error.log", 2'097'151);
  XrayConfigBuilder::buildLog();
  EXPECT_FALSE(exists("xray-access.log"));
  EXPECT_TRUE(exists("xray-error.log"));
  EXPECT_EQ(std::filesystem::file_size(container_.path() / "xray-error.log"), 2'097'151u);
  // Nothing of a rotated file survives under another name.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(container_.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "preferences and the error log";
}

TEST_F(BuildLog, FilesAreLeftAloneWithoutFileLogging) {
  writeFile("xray-access.log", 3'000'000);
  XrayConfigBuilder::buildLog();
  EXPECT_TRUE(exists("xray-access.log"));
}

TEST_F(BuildLog, RotationIgnoresWhatItCannotMeasure) {
  std::filesystem::create_directory(container_.path() / "dir");
  XrayConfigBuilder::rotateLogIfNeeded(container_.path() / "dir");
  XrayConfigBuilder::rotateLogIfNeeded(container_.path() / "missing.log");
  EXPECT_TRUE(exists("dir"));
}

TEST(BuildLogWithoutContainer, OnlyTheLevel) {
  // A container path that cannot be a directory: the group has no container.
  test_support::TemporaryDirectory scratch;
  std::ofstream(scratch.path() / "file");
  ScopedEnvironment variable("VANTORQ_GROUP_CONTAINER", (scratch.path() / "file").string());
  platform::SystemLogCapture log;
  EXPECT_EQ(XrayConfigBuilder::sharedLogDir(), std::nullopt);
  EXPECT_EQ(XrayConfigBuilder::buildLog(), json({{"loglevel", "warning"}}));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
