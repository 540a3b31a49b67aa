// A program run as the tests' child with its standard streams on pipes, read line by line as the
// desktop application reads the control tool.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vpnctl::testing {

// How long a test waits for anything before it gives up: generous, so a loaded machine passes.
inline constexpr auto kPatience = std::chrono::seconds(60);

struct Finished {
  std::vector<std::string> lines;  // every line of standard output, without its line feed
  std::string output;              // standard output as it came
  std::string errors;              // standard error
  int exitCode = -1;               // -1 when it did not exit normally
};

class ToolProcess {
 public:
  // Starts arguments[0] with the rest as its arguments.
  explicit ToolProcess(const std::vector<std::string>& arguments);
  // Starts the program as a grandchild whose parent has already ended when it begins.
  static ToolProcess orphan(const std::vector<std::string>& arguments);
  ~ToolProcess();
  ToolProcess(ToolProcess&& other) noexcept;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }

  // False when the program no longer reads its input (it may have ended already).
  bool write(const std::string& text);
  void closeInput();
  // The next complete line of standard output, parsed; none when the output ends first or
  // nothing comes within kPatience.
  std::optional<nlohmann::json> nextLine();
  // Closes standard input, reads both outputs to their end and waits for the exit. A program that
  // has not ended within kPatience fails the test and is ended with its children.
  Finished finish();

 private:
  ToolProcess() = default;
  bool fill();  // reads more output; false at its end or on time-out

  pid_t pid_ = -1;
  pid_t group_ = -1;  // the process group of the program and its children
  int input_ = -1;
  int output_ = -1;
  int errors_ = -1;
  std::string buffered_;  // output not yet returned as a line
  std::string everything_;
  std::vector<std::string> lines_;
};

// The checks every line must pass: one compact JSON object, ending in a single line feed.
::testing::AssertionResult wellFormedOutput(const Finished& finished);

}  // namespace vpnctl::testing
