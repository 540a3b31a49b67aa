// Small fixtures shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace test_support {

// A fresh directory, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorq-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, unsets) an environment variable while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Answers name lookups from a table (unknown names do not resolve) and counts them.
class ScriptedResolver {
 public:
  explicit ScriptedResolver(std::map<std::string, std::vector<std::string>> answers)
      : answers_(std::move(answers)), script_([this](const std::string& name) {
          ++lookups_;
          auto it = answers_.find(name);
          return it == answers_.end() ? std::vector<std::string>{} : it->second;
        }) {}
  int lookups() const { return lookups_; }

 private:
  std::map<std::string, std::vector<std::string>> answers_;
  int lookups_ = 0;
  platform::testing::ScopedResolverScript script_;
};

// Each test gets its own empty group container, so nothing touches the machine's real one.
class ConfigTest : public ::testing::Test {
 protected:
  TemporaryDirectory container_;
  ScopedEnvironment containerVariable_{"VANTORQ_GROUP_CONTAINER", container_.path().string()};
};

inline nlohmann::json parseJson(const std::string& text) {
  return nlohmann::json::parse(text);
}

}  // namespace test_support
