#include <iostream>

#include "NodeAddressPinning.h"
#include "commands.h"

namespace vantorq_config_tool {

int pinCommand(const Arguments& arguments) {
  if (arguments.size() != 2) return usageError();
  auto config = readAll("-");
  if (!config) {
    std::cerr << "cannot read standard input\n";
    return 1;
  }
  std::cout << NodeAddressPinning::pin(*config, arguments[0], arguments[1]) << '\n';
  return 0;
}

}  // namespace vantorq_config_tool
