#include "platform/group_container.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/product_settings.h"
#include "platform/shared_preferences.h"

namespace {

namespace fs = std::filesystem;

class GroupContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantorq-platform-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    if (const char* old = std::getenv("VANTORQ_GROUP_CONTAINER")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("VANTORQ_GROUP_CONTAINER", saved_->c_str(), 1);
    } else {
      ::unsetenv("VANTORQ_GROUP_CONTAINER");
    }
    fs::remove_all(scratch_);
  }
  fs::path scratch_;
  std::optional<std::string> saved_;
};

TEST_F(GroupContainer, VariableNamesTheContainerAndItIsCreated) {
  ::setenv("VANTORQ_GROUP_CONTAINER", (scratch_ / "a" / "b").c_str(), 1);
  EXPECT_EQ(platform::groupContainerPath("group.x"), scratch_ / "a" / "b");
  EXPECT_TRUE(fs::is_directory(scratch_ / "a" / "b"));
}

TEST_F(GroupContainer, DefaultLivesUnderTheConfiguredRoot) {
  ::unsetenv("VANTORQ_GROUP_CONTAINER");
  platform::ProductSettings settings;
  settings.groupContainerRoot = scratch_.string();
  platform::testing::ScopedProductSettings scoped(settings);
  EXPECT_EQ(platform::groupContainerPath("group.com.vantorq.vpn"),
            scratch_ / "group.com.vantorq.vpn");
  EXPECT_EQ(platform::groupContainerPath("../escape"), std::nullopt);
  EXPECT_EQ(platform::groupContainerPath(""), std::nullopt);
}

TEST_F(GroupContainer, UnusableLocationMeansNoContainer) {
  std::ofstream(scratch_ / "file");
  ::setenv("VANTORQ_GROUP_CONTAINER", (scratch_ / "file").c_str(), 1);
  EXPECT_EQ(platform::groupContainerPath("g"), std::nullopt);
  EXPECT_EQ(platform::SharedPreferences::open("g"), std::nullopt);

  ::unsetenv("VANTORQ_GROUP_CONTAINER");
  platform::ProductSettings settings;
  settings.groupContainerRoot = (scratch_ / "file" / "below").string();
  platform::testing::ScopedProductSettings scoped(settings);
  EXPECT_EQ(platform::groupContainerPath("g"), std::nullopt);
}

TEST_F(GroupContainer, PreferencesAreReadFromTheContainer) {
  ::setenv("VANTORQ_GROUP_CONTAINER", scratch_.c_str(), 1);
  auto empty = platform::SharedPreferences::open("g");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->contains("k"));
  std::ofstream(scratch_ / "preferences.json") << R"({"k": "v"})";
  EXPECT_EQ(platform::SharedPreferences::open("g")->string("k"), "v");
}

}  // namespace
