#include <iostream>

#include "TunnelInterface.h"
#include "XrayConfigBuilder.h"
#include "commands.h"
#include "tool_support.h"

namespace vantorq_config_tool {

int buildCommand(const Arguments& arguments) {
  std::string mode = "tunnel";
  std::optional<XrayConfigBuilder::ListenAddress> socks;
  std::optional<XrayConfigBuilder::ListenAddress> http;
  std::optional<std::string> uri;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (argument == "--mode" && hasValue) {
      mode = arguments[++i];
      if (mode != "tunnel" && mode != "proxy") {
        return refuse("--mode " + mode + ": want \"tunnel\" or \"proxy\"");
      }
    } else if ((argument == "--socks" || argument == "--http") && hasValue) {
      auto address = vantorq_tools::parseListenAddress(arguments[++i]);
      if (!address) return refuse(argument + " " + arguments[i] + ": want IP:PORT");
      (argument == "--socks" ? socks : http) = std::move(address);
    } else if (!uri && (argument == "-" || argument.rfind("--", 0) != 0)) {
      uri = argument;
    } else {
      return usageError();
    }
  }
  if (!uri) return usageError();
  if (mode == "tunnel" && (socks || http)) return refuse("--socks and --http need --mode proxy");
  if (mode == "proxy" && !socks && !http)
    socks = XrayConfigBuilder::ListenAddress{"127.0.0.1", 1080};
  auto link = vantorq_tools::readLink(*uri);
  if (!link.link) return refuse(link.failure);
  const auto buildMode = mode == "proxy"
                             ? XrayConfigBuilder::BuildMode::proxy(socks, http)
                             : XrayConfigBuilder::BuildMode::tunnel(TunnelInterface::mtu);
  auto built = vantorq_tools::buildDocument(*link.link, buildMode, verbose());
  if (!built.document) return refuse(built.failure);
  std::cout << *built.document << '\n';
  return 0;
}

}  // namespace vantorq_config_tool
