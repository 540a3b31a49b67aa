// vantorq-config: debug a share link or an engine configuration offline.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "TunnelInterface.h"
#include "commands.h"
#include "platform/system_log.h"
#include "tool_support.h"

namespace vantorq_config_tool {
namespace {

struct Command {
  std::string_view name;
  int (*run)(const Arguments&);
  std::string help;
};

const Command kCommands[] = {
    {"parse", parseCommand, "parse URI            print the parsed link as one JSON object"},
    {"build", buildCommand,
     "build URI            print the tunnel's engine configuration (MTU " +
         std::to_string(TunnelInterface::mtu) +
         ")\n"
         "  build --mode proxy [--socks ADDR:PORT] [--http ADDR:PORT] URI\n"
         "                       print a local proxy's configuration (SOCKS on 127.0.0.1:1080\n"
         "                       unless --socks or --http is given), for vantorq-engine run -c"},
    {"pin", pinCommand,
     "pin HOST IP [FILE]   print the configuration in FILE (default \"-\") with HOST dialled at "
     "IP"},
    {"sanitize", sanitizeCommand, "sanitize FILE        police a host engine configuration"},
};

bool verboseFlag = false;

void printUsage(std::ostream& out) {
  out << "usage: vantorq-config [-v] COMMAND ARGS...\n\ncommands:\n";
  for (const auto& command : kCommands) out << "  " << command.help << '\n';
  out << "  help                 print this text\n"
         "\nA URI or FILE of \"-\" is read from standard input.\n"
         "-v         explain refusals and print the configuration code's log lines on standard "
         "error\n"
         "--version  print the version\n";
}

}  // namespace

bool verbose() {
  return verboseFlag;
}

int usageError() {
  printUsage(std::cerr);
  return 2;
}

int refuse(const std::string& text) {
  std::cerr << text << '\n';
  return 1;
}

}  // namespace vantorq_config_tool

int main(int argc, char** argv) {
  using namespace vantorq_config_tool;
  Arguments arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments[0] == "-v") {
    verboseFlag = true;
    platform::setSystemLogMirrorToStderr(true);
    arguments.erase(arguments.begin());
  }
  if (arguments.empty()) return usageError();
  const std::string& name = arguments[0];
  if (name == "--help" || name == "-h" || name == "help") {
    printUsage(std::cout);
    return 0;
  }
  if (name == "--version" || name == "version") {
    std::cout << "vantorq-config " << vantorq_tools::kVersion << '\n';
    return 0;
  }
  for (const auto& command : kCommands) {
    if (name != command.name) continue;
    const Arguments rest(arguments.begin() + 1, arguments.end());
    for (const auto& argument : rest) {
      if (argument == "--help" || argument == "-h") {
        printUsage(std::cout);
        return 0;
      }
    }
    return command.run(rest);
  }
  std::cerr << "vantorq-config: unknown command \"" << name << "\"\n";
  return usageError();
}
