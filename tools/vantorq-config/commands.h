// The subcommands of vantorq-config. Each takes its own arguments (after the command name) and
// returns the process exit code: 0 done, 1 refused, 2 usage error.
#pragma once

#include <string>
#include <vector>

namespace vantorq_config_tool {

using Arguments = std::vector<std::string>;

int parseCommand(const Arguments& arguments);
int buildCommand(const Arguments& arguments);
int pinCommand(const Arguments& arguments);
int sanitizeCommand(const Arguments& arguments);

// Whether -v was given: explain refusals and mirror the configuration code's log lines.
bool verbose();

int usageError();
// "vantorq-config: TEXT" on standard error; returns 1.
int refuse(const std::string& text);

}  // namespace vantorq_config_tool
