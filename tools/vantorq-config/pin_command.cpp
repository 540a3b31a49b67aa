#include <arpa/inet.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "NodeAddressPinning.h"
#include "commands.h"
#include "tool_support.h"

namespace vantorq_config_tool {

int pinCommand(const Arguments& arguments) {
  if (arguments.size() != 2 && arguments.size() != 3) return usageError();
  const std::string& host = arguments[0];
  const std::string& ip = arguments[1];
  const std::string source = arguments.size() == 3 ? arguments[2] : "-";
  in_addr address{};
  if (::inet_pton(AF_INET, ip.c_str(), &address) != 1) {
    return refuse("\"" + ip + "\" is not an IPv4 address");
  }
  auto config = vantorq_tools::readInput(source);
  if (!config.text) {
    return refuse("cannot read " + vantorq_tools::inputName(source) + ": " + config.failure);
  }
  // accept() builds no document, so deep nesting cannot exhaust the stack here.
  const size_t first = config.text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*config.text)[first] != '{' ||
      !nlohmann::json::accept(*config.text)) {
    return refuse(vantorq_tools::inputName(source) + " is not a JSON object");
  }
  const std::string pinned = NodeAddressPinning::pin(*config.text, host, ip);
  if (pinned == *config.text) {
    std::cerr << "no outbound names " << host << "; the configuration is unchanged\n";
  }
  std::cout << pinned << '\n';
  return 0;
}

}  // namespace vantorq_config_tool
