// What every test program needs around it: a temporary directory, an environment variable set
// for a scope, and a scripted resolver, so that no test touches the machine's own state.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/resolver.h"

namespace platform::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nothing, unsets) an environment variable while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value);
  // Leaves the variable as it is and puts it back as it was at the end.
  explicit ScopedEnvironment(const char* name);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// An empty application-group container for the scope: a temporary directory that
// VANTORQ_GROUP_CONTAINER names, so nothing touches the machine's real one.
class TemporaryGroupContainer {
 public:
  const std::filesystem::path& path() const { return directory_.path(); }

 private:
  TemporaryDirectory directory_;
  ScopedEnvironment variable_{"VANTORQ_GROUP_CONTAINER", directory_.path().string()};
};

// Answers name lookups from a table (unknown names do not resolve) and counts them.
class ScriptedResolver {
 public:
  explicit ScriptedResolver(std::map<std::string, std::vector<std::string>> answers);
  int lookups() const { return lookups_; }

 private:
  std::map<std::string, std::vector<std::string>> answers_;
  int lookups_ = 0;
  ScopedResolverScript script_;
};

}  // namespace platform::testing
