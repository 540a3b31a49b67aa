#include <iostream>

#include "TunnelInterface.h"
#include "XrayConfigBuilder.h"
#include "commands.h"

namespace vantorq_config_tool {

int buildCommand(const Arguments& arguments) {
  if (arguments.size() != 1) return usageError();
  auto link = linkArgument(arguments[0]);
  if (!link) {
    std::cerr << "cannot read standard input\n";
    return 1;
  }
  // The tunnel's own interface MTU.
  auto document =
      XrayConfigBuilder::build(*link, XrayConfigBuilder::BuildMode::tunnel(TunnelInterface::mtu));
  if (!document) {
    std::cerr << XrayConfigBuilder::buildFailureText(*link) << '\n';
    return 1;
  }
  std::cout << *document << '\n';
  return 0;
}

}  // namespace vantorq_config_tool
