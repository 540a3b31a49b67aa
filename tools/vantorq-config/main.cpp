// vantorq-config: debug a share link or an engine configuration offline.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "TunnelInterface.h"
#include "commands.h"
#include "platform/system_log.h"

namespace vantorq_config_tool {
namespace {

struct Command {
  std::string_view name;
  int (*run)(const Arguments&);
  std::string help;
};

const Command kCommands[] = {
    {"parse", parseCommand, "parse URI          print the parsed link as one JSON object"},
    {"build", buildCommand,
     "build URI          print the tunnel's engine configuration (MTU " +
         std::to_string(TunnelInterface::mtu) + ")"},
    {"pin", pinCommand, "pin HOST IP        read a configuration on stdin, print it pinned"},
    {"sanitize", sanitizeCommand, "sanitize FILE      police a host engine configuration"},
};

void printUsage(std::ostream& out) {
  out << "usage: vantorq-config [-v] COMMAND ARGS...\n\ncommands:\n";
  for (const auto& command : kCommands) out << "  " << command.help << '\n';
  out << "\nA URI of \"-\" is read from standard input.\n"
         "-v  also print the configuration code's log lines on standard error\n";
}

}  // namespace

int usageError() {
  printUsage(std::cerr);
  return 2;
}

}  // namespace vantorq_config_tool

int main(int argc, char** argv) {
  using namespace vantorq_config_tool;
  Arguments arguments(argv + 1, argv + argc);
  if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
    printUsage(std::cout);
    return 0;
  }
  if (!arguments.empty() && arguments[0] == "-v") {
    platform::setSystemLogMirrorToStderr(true);
    arguments.erase(arguments.begin());
  }
  if (arguments.empty()) return usageError();
  for (const auto& command : kCommands) {
    if (arguments[0] == command.name) {
      return command.run(Arguments(arguments.begin() + 1, arguments.end()));
    }
  }
  return usageError();
}
