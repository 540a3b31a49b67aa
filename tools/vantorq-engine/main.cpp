// vantorq-engine: run the stand-in proxy engine from one configuration document, or from a share
// link as a local proxy, until SIGINT or SIGTERM; or check a link with one fetch through it.
#include <signal.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "engine/engine.h"
#include "platform/system_log.h"
#include "tool_support.h"

namespace {

using Arguments = std::vector<std::string>;

void printUsage(std::ostream& out) {
  out << "usage: vantorq-engine run -c FILE\n"
         "       vantorq-engine run --link URI [--socks ADDR:PORT] [--http ADDR:PORT]\n"
         "       vantorq-engine check --link URI [--timeout SECONDS] URL\n"
         "       vantorq-engine help | --help | --version\n\n"
         "run -c    runs the engine from the JSON configuration in FILE (\"-\" reads standard\n"
         "          input) until SIGINT or SIGTERM. A refused configuration prints the reason\n"
         "          and exits 1.\n"
         "run --link  runs a share link (\"-\" reads it from standard input) as a local proxy:\n"
         "          SOCKS on 127.0.0.1:1080 unless --socks or --http says where.\n"
         "check     connects once through the link to its server and fetches the http:// URL\n"
         "          through it, printing each stage with its time; on failure, the stage and\n"
         "          the likely cause. Each stage may take --timeout seconds (default 10).\n"
         "-v        (before the command) explain refusals of a link\n";
}

int usageError(const std::string& problem = {}) {
  if (!problem.empty()) std::cerr << "vantorq-engine: " << problem << '\n';
  printUsage(std::cerr);
  return 2;
}

int refuse(const std::string& text) {
  std::cerr << "vantorq-engine: " << text << '\n';
  return 1;
}

// Runs a document until SIGINT or SIGTERM; the start-up lines name every listening inbound.
int runDocument(const std::string& bytes) {
  // Blocked before the engine starts its thread, so the signals reach only sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  engine::StartOutcome outcome = engine::startInstance("json", bytes);
  if (!outcome.instance) return refuse(outcome.error);
  for (const auto& inbound : outcome.instance->listening()) {
    std::cerr << "vantorq-engine: " << inbound.protocol << " proxy \"" << inbound.tag
              << "\" listening on " << inbound.address << '\n';
  }
  std::cerr << "vantorq-engine: running; SIGINT or SIGTERM stops it" << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  if (const auto failure = outcome.instance->close()) return refuse("close: " + *failure);
  return 0;
}

int runFromFile(const std::string& source) {
  auto read = vantorq_tools::readInput(source, engine::kMaxConfigBytes);
  if (!read.text) {
    return refuse("cannot read " + vantorq_tools::inputName(source) + ": " + read.failure);
  }
  return runDocument(*read.text);
}

int runFromLink(const Arguments& arguments, bool explain) {
  std::optional<std::string> uri;
  std::optional<XrayConfigBuilder::ListenAddress> socks;
  std::optional<XrayConfigBuilder::ListenAddress> http;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (i + 1 >= arguments.size()) return usageError(argument + " needs a value");
    const std::string& value = arguments[++i];
    if (argument == "--link") {
      uri = value;
    } else if (argument == "--socks" || argument == "--http") {
      auto address = vantorq_tools::parseListenAddress(value);
      if (!address) return usageError(argument + " " + value + ": want IP:PORT");
      (argument == "--socks" ? socks : http) = std::move(address);
    } else {
      return usageError("unknown option " + argument);
    }
  }
  if (!uri) return usageError("run needs -c FILE or --link URI");
  if (!socks && !http) socks = XrayConfigBuilder::ListenAddress{"127.0.0.1", 1080};
  auto link = vantorq_tools::readLink(*uri);
  if (!link.link) return refuse(link.failure);
  auto built = vantorq_tools::buildDocument(
      *link.link, XrayConfigBuilder::BuildMode::proxy(socks, http), explain);
  if (!built.document) {
    std::cerr << built.failure << '\n';
    return 1;
  }
  return runDocument(*built.document);
}

int check(const Arguments& arguments, bool explain) {
  vantorq_engine_tool::CheckOptions options;
  options.explain = explain;
  std::optional<std::string> uri;
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--link" || argument == "--timeout") {
      if (i + 1 >= arguments.size()) return usageError(argument + " needs a value");
      const std::string& value = arguments[++i];
      if (argument == "--link") {
        uri = value;
        continue;
      }
      const int limit = std::atoi(value.c_str());
      if (limit < 1 || limit > 600 || value.find_first_not_of("0123456789") != std::string::npos) {
        return usageError("--timeout " + value + ": want 1 to 600 seconds");
      }
      options.stageTimeout = std::chrono::seconds(limit);
    } else if (options.url.empty() && argument.rfind("--", 0) != 0) {
      options.url = argument;
    } else {
      return usageError("unexpected argument " + argument);
    }
  }
  if (!uri || options.url.empty()) return usageError("check needs --link URI and a URL");
  auto link = vantorq_tools::readLink(*uri);
  if (!link.link) return refuse(link.failure);
  options.link = *link.link;
  return vantorq_engine_tool::runCheck(options, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments(argv + 1, argv + argc);
  bool explain = false;
  if (!arguments.empty() && arguments[0] == "-v") {
    explain = true;
    platform::setSystemLogMirrorToStderr(true);
    arguments.erase(arguments.begin());
  }
  if (arguments.empty()) return usageError();
  const std::string& command = arguments[0];
  for (const auto& argument : arguments) {
    if (argument == "--help" || argument == "-h" ||
        (argument == "help" && &argument == &arguments[0])) {
      printUsage(std::cout);
      return 0;
    }
  }
  if (command == "--version" || command == "version") {
    std::cout << "vantorq-engine " << vantorq_tools::kVersion << '\n';
    return 0;
  }
  if (command == "run") {
    if (arguments.size() == 3 && arguments[1] == "-c") return runFromFile(arguments[2]);
    return runFromLink(arguments, explain);
  }
  if (command == "check") return check(arguments, explain);
  return usageError("unknown command \"" + command + "\"");
}
