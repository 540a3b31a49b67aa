/*
 * Checks where a group's shared directory is found and when there is none. An environment variable
 * names the directory outright; without it, the path is the configured root followed by the group
 * name. Both routes work inside a temporary directory, and the fixture and scoped settings undo
 * the changes to process-wide state. The last two tests carry the result on to SharedPreferences,
 * which reads its file from that directory.
 */
#include "platform/group_container.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "platform/product_settings.h"
#include "platform/shared_preferences.h"
#include "platform/testing/test_environment.h"

namespace {

namespace fs = std::filesystem;

class GroupContainer : public ::testing::Test {
 protected:
  platform::testing::TemporaryDirectory directory_;
  // Refers to the path held by directory_, so it has to be declared after it.
  const fs::path& scratch_ = directory_.path();
  // The tests set and unset the variable themselves; this puts it back afterwards.
  platform::testing::ScopedEnvironment variable_{"VANTORQ_GROUP_CONTAINER"};
};

// Neither "a" nor "b" exists beforehand, so both levels must be created. The group name "group.x"
// does not appear in the resulting path.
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
  // A name that climbs out of the root is refused, and so is an empty one, which would name the
  // root itself.
  EXPECT_EQ(platform::groupContainerPath("../escape"), std::nullopt);
  EXPECT_EQ(platform::groupContainerPath(""), std::nullopt);
}

TEST_F(GroupContainer, UnusableLocationMeansNoContainer) {
  // The temporary stream creates an empty file and closes it at the end of the statement. A
  // regular file then stands where a directory is needed.
  std::ofstream(scratch_ / "file");
  ::setenv("VANTORQ_GROUP_CONTAINER", (scratch_ / "file").c_str(), 1);
  EXPECT_EQ(platform::groupContainerPath("g"), std::nullopt);
  EXPECT_EQ(platform::SharedPreferences::open("g"), std::nullopt);

  ::unsetenv("VANTORQ_GROUP_CONTAINER");
  platform::ProductSettings settings;
  // Here the parent is a regular file, so the directory cannot be created below it.
  settings.groupContainerRoot = (scratch_ / "file" / "below").string();
  platform::testing::ScopedProductSettings scoped(settings);
  EXPECT_EQ(platform::groupContainerPath("g"), std::nullopt);
}

TEST_F(GroupContainer, PreferencesAreReadFromTheContainer) {
  ::setenv("VANTORQ_GROUP_CONTAINER", scratch_.c_str(), 1);
  // A container without a preferences file opens as an empty store, which differs from the failed
  // open of an unusable container.
  auto empty = platform::SharedPreferences::open("g");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->contains("k"));
  // The stream is closed when the statement ends, so the text is on file before the store is
  // opened again.
  std::ofstream(scratch_ / "preferences.json") << R"({"k": "v"})";
  EXPECT_EQ(platform::SharedPreferences::open("g")->string("k"), "v");
}

}  // namespace
