/*
 * Fixes how stored JSON values are read as booleans and strings. Booleans are converted generously
 * from numbers and text, while strings are returned as they are or not at all. Stores are built
 * directly from JSON, so no file or container is involved.
 */
#include "platform/shared_preferences.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using platform::SharedPreferences;

// Numbers are true unless zero, so 0.5 is true. Text counts as true for "true" or "yes" in either
// case, or when it starts with a non-zero integer after optional spaces: "  12x" gives 12 and is
// true, "00" gives 0 and is false. Null, arrays and objects are false.
TEST(SharedPreferences, BooleanConversion) {
  struct Case {
    json value;
    bool expected;
  };
  const Case cases[] = {
      {true, true},
      {false, false},
      {1, true},
      {0, false},
      {-3, true},
      {0.0, false},
      {0.5, true},
      {"true", true},
      {"TRUE", true},
      {"Yes", true},
      {"YES", true},
      {"no", false},
      {"false", false},
      {"1", true},
      {"0", false},
      {"  12x", true},
      {"-1", true},
      {"00", false},
      {"abc", false},
      {"", false},
      {"y", false},
      {nullptr, false},
      {json::array({1}), false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    SharedPreferences preferences(json{{"k", c.value}});
    EXPECT_EQ(preferences.boolean("k"), c.expected) << c.value.dump();
    // A key holding null or an unusable value is still present, so contains tells a stored false
    // from a missing key.
    EXPECT_TRUE(preferences.contains("k"));
  }
  EXPECT_FALSE(SharedPreferences(json::object()).boolean("k"));
}

TEST(SharedPreferences, StringsAreNotConverted) {
  SharedPreferences preferences(json{{"s", "text"}, {"n", 5}, {"z", nullptr}});
  EXPECT_EQ(preferences.string("s"), "text");
  // The number 5 is not turned into "5"; a caller gets no value, just as for null.
  EXPECT_EQ(preferences.string("n"), std::nullopt);
  EXPECT_EQ(preferences.string("z"), std::nullopt);
  EXPECT_TRUE(preferences.contains("z"));
  EXPECT_FALSE(preferences.contains("absent"));
  // A store that is not an object reads as empty.
  EXPECT_FALSE(SharedPreferences(json::array({1})).contains("0"));
}

}  // namespace
