// vantorq-engine: run the stand-in proxy engine from one configuration document until SIGINT or
// SIGTERM.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace {

void printUsage(std::ostream& out) {
  out << "usage: vantorq-engine run -c FILE\n\n"
         "Runs the engine from the JSON configuration in FILE (\"-\" reads standard input)\n"
         "until SIGINT or SIGTERM. A refused configuration prints the reason and exits 1.\n";
}

int usageError() {
  printUsage(std::cerr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    printUsage(std::cout);
    return 0;
  }
  if (arguments.size() != 3 || arguments[0] != "run" || arguments[1] != "-c") return usageError();

  std::ifstream file;
  if (arguments[2] != "-") {
    file.open(std::string(arguments[2]), std::ios::binary);
    if (!file) {
      std::cerr << "vantorq-engine: cannot read " << arguments[2] << '\n';
      return 1;
    }
  }
  std::istream& input = arguments[2] == "-" ? std::cin : file;
  // Reads one byte past the limit, so that /dev/zero or a runaway pipe is refused, not buffered.
  std::string bytes(engine::kMaxConfigBytes + 1, '\0');
  input.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(input.gcount()));
  if (bytes.size() > engine::kMaxConfigBytes) {
    std::cerr << "vantorq-engine: " << arguments[2] << " is larger than " << engine::kMaxConfigBytes
              << " bytes\n";
    return 1;
  }

  // Blocked before the engine starts its thread, so the signals reach only sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  engine::StartOutcome outcome = engine::startInstance("json", bytes);
  if (!outcome.instance) {
    std::cerr << "vantorq-engine: " << outcome.error << '\n';
    return 1;
  }
  int received = 0;
  sigwait(&signals, &received);
  if (const auto failure = outcome.instance->close()) {
    std::cerr << "vantorq-engine: close: " << *failure << '\n';
    return 1;
  }
  return 0;
}
