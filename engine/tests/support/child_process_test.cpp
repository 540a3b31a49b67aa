// The support library's child processes: the environment a caller gives must win over what the
// test process inherited, or a child silently runs with the inherited value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_support.h"

namespace engine::testing {
namespace {

using namespace std::chrono_literals;

// Runs `argv` with `environment` and waits (bounded) for it to exit; its output.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const platform::testing::TemporaryDirectory& dir) {
  const auto output = dir.file("child.out");
  std::filesystem::remove(output);  // the child appends
  ChildProcess child(argv, environment, output);
  EXPECT_TRUE(child.started());
  EXPECT_TRUE(platform::testing::eventually([&] { return !child.running(); }, 10s))
      << "child did not exit";
  return fileText(output);
}

TEST(ChildProcessTest, GivenVariableReplacesInheritedOne) {
  platform::testing::TemporaryDirectory dir;
  ::setenv("VANTORQ_CHILD_PROBE", "inherited", 1);
  // printenv lists every definition in the child's environment (a shell would hide duplicates),
  // so this sees exactly what getenv in the child would choose from.
  EXPECT_EQ(run({"printenv", "VANTORQ_CHILD_PROBE"}, {"VANTORQ_CHILD_PROBE=given"}, dir),
            "given\n");
  ::unsetenv("VANTORQ_CHILD_PROBE");
}

TEST(ChildProcessTest, InheritedVariablesStayWhenNotGiven) {
  platform::testing::TemporaryDirectory dir;
  ::setenv("VANTORQ_CHILD_KEPT", "kept", 1);
  EXPECT_EQ(
      run({"printenv", "VANTORQ_CHILD_KEPT", "VANTORQ_CHILD_NEW"}, {"VANTORQ_CHILD_NEW=new"}, dir),
      "kept\nnew\n");
  ::unsetenv("VANTORQ_CHILD_KEPT");
}

}  // namespace
}  // namespace engine::testing
