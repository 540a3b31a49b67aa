// vantorq-engine check: one connection through a link's transport and security to its server,
// and one HTTP fetch through it, printed stage by stage with times and, on failure, the likely
// cause.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

namespace vantorq_engine_tool {

struct CheckOptions {
  std::string link;
  std::string url;  // http://HOST[:PORT][/PATH]
  std::chrono::seconds stageTimeout{10};
  bool explain = false;  // with the rule a refused link broke
};

// Prints the stages to `out` and refusals of the arguments to `err`; the exit code (0 fetched,
// 1 a stage failed or the link was refused).
int runCheck(const CheckOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vantorq_engine_tool
