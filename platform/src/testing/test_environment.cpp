#include "platform/testing/test_environment.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace platform::testing {

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantorq-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

ScopedEnvironment::ScopedEnvironment(const char* name, std::optional<std::string> value)
    : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnvironment::ScopedEnvironment(const char* name) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
}

ScopedEnvironment::~ScopedEnvironment() {
  if (previous_) {
    ::setenv(name_, previous_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

ScriptedResolver::ScriptedResolver(std::map<std::string, std::vector<std::string>> answers)
    : answers_(std::move(answers)), script_([this](const std::string& name) {
        ++lookups_;
        auto it = answers_.find(name);
        return it == answers_.end() ? std::vector<std::string>{} : it->second;
      }) {}

}  // namespace platform::testing
