#include <iostream>

#include "HostXrayConfigPolicy.h"
#include "commands.h"
#include "tool_support.h"

namespace vantorq_config_tool {

int sanitizeCommand(const Arguments& arguments) {
  if (arguments.size() != 1) return usageError();
  const std::string& source = arguments[0];
  auto config = vantorq_tools::readInput(source);
  if (!config.text) {
    return refuse("cannot read " + vantorq_tools::inputName(source) + ": " + config.failure);
  }
  const auto result = HostXrayConfigPolicy::sanitize(*config.text);
  if (!result) return refuse(result.rejection().description());
  std::cout << result.text() << '\n';
  return 0;
}

}  // namespace vantorq_config_tool
