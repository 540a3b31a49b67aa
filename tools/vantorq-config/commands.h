// The subcommands of vantorq-config. Each takes its own arguments (after the command name) and
// returns the process exit code: 0 done, 1 refused, 2 usage error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantorq_config_tool {

using Arguments = std::vector<std::string>;

int parseCommand(const Arguments& arguments);
int buildCommand(const Arguments& arguments);
int pinCommand(const Arguments& arguments);
int sanitizeCommand(const Arguments& arguments);

// A link argument: the text itself, or standard input when it is "-" (one trailing line break
// removed). Nothing when standard input cannot be read.
std::optional<std::string> linkArgument(const std::string& argument);
// All of standard input, or of the named file ("-" is standard input).
std::optional<std::string> readAll(const std::string& pathOrDash);

int usageError();

}  // namespace vantorq_config_tool
