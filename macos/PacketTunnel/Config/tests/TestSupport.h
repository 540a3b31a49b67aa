// Small fixtures shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/testing/test_environment.h"

namespace test_support {

using platform::testing::ScopedEnvironment;
using platform::testing::ScriptedResolver;
using platform::testing::TemporaryDirectory;

using platform::testing::TemporaryGroupContainer;

// Each test gets its own empty group container, so nothing touches the machine's real one.
class ConfigTest : public ::testing::Test {
 protected:
  TemporaryGroupContainer container_;
};

inline nlohmann::json parseJson(const std::string& text) {
  return nlohmann::json::parse(text);
}

}  // namespace test_support
