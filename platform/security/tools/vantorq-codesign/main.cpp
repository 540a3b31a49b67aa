// vantorq-codesign: signs program files and bundles with a signing identity, and checks and
// shows signatures through the verification library, as the platform's users see them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "requirement.h"
#include "signer.h"
#include "vantorq/security.h"

namespace {

constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: vantorq-codesign sign --identity KEY_AND_CERT_PEM [--chain PEM] --identifier ID\n"
    "                             [--expect-team TEAM] PATH\n"
    "       vantorq-codesign verify [-R REQUIREMENT] PATH | --pid PID\n"
    "       vantorq-codesign show PATH | --pid PID\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "vantorq-codesign: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

// Options of one subcommand: "--name value" pairs, then exactly one operand unless --pid.
struct Arguments {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;

  std::optional<std::string> option(std::string_view name) const {
    for (const auto& [key, value] : options) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

std::optional<Arguments> parseArguments(int argc, char** argv,
                                        const std::vector<std::string_view>& known,
                                        std::string& problem) {
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.size() > 1 && word[0] == '-') {
      bool isKnown = false;
      for (std::string_view name : known) isKnown = isKnown || name == word;
      if (!isKnown) {
        problem = "unknown option " + std::string(word);
        return std::nullopt;
      }
      if (i + 1 >= argc) {
        problem = std::string(word) + " needs a value";
        return std::nullopt;
      }
      if (arguments.option(word)) {
        problem = std::string(word) + " given twice";
        return std::nullopt;
      }
      arguments.options.emplace_back(word, argv[++i]);
    } else {
      arguments.operands.emplace_back(word);
    }
  }
  return arguments;
}

// The code object a verify or show names: a path, or a process with --pid.
struct CodeTarget {
  SecCodeRef code = nullptr;
  std::string name;
  ~CodeTarget() { SecCodeRelease(code); }
};

OSStatus openTarget(const Arguments& arguments, CodeTarget& target, std::string& problem) {
  const auto pidText = arguments.option("--pid");
  if (pidText.has_value() == !arguments.operands.empty() || arguments.operands.size() > 1) {
    problem = "name one PATH or --pid PID";
    return vqSecParam;
  }
  if (!pidText) {
    target.name = arguments.operands[0];
    return SecStaticCodeCreateWithPath(target.name.c_str(), 0, &target.code);
  }
  char* end = nullptr;
  errno = 0;
  const long long pid = std::strtoll(pidText->c_str(), &end, 10);
  if (pidText->empty() || *end != '\0' || errno != 0) {
    problem = "--pid needs a number, not \"" + *pidText + "\"";
    return vqSecParam;
  }
  target.name = "process " + *pidText;
  const SecGuestAttribute attribute{kSecGuestAttributePid, pid};
  return SecCodeCopyGuestWithAttributes(nullptr, &attribute, 1, 0, &target.code);
}

int reportInvalid(const std::string& name, OSStatus status) {
  std::printf("%s: %s (OSStatus %d)\n", name.c_str(), VqSecStatusDescription(status),
              static_cast<int>(status));
  return kExitInvalid;
}

int sign(int argc, char** argv) {
  std::string problem;
  const auto arguments = parseArguments(
      argc, argv, {"--identity", "--chain", "--identifier", "--expect-team"}, problem);
  if (!arguments) return usage(problem);
  const auto identityPath = arguments->option("--identity");
  const auto identifier = arguments->option("--identifier");
  if (!identityPath || !identifier || arguments->operands.size() != 1) {
    return usage("sign needs --identity, --identifier and one PATH");
  }
  std::string error;
  const auto identity =
      vantorq::security::loadSigningIdentity(*identityPath, arguments->option("--chain"), error);
  if (!identity) {
    std::fprintf(stderr, "vantorq-codesign: %s\n", error.c_str());
    return kExitInvalid;
  }
  if (const auto team = arguments->option("--expect-team")) {
    const auto unit = vantorq::security::subjectOrganizationalUnit(identity->certificate.get());
    if (!unit || *unit != *team) {
      std::fprintf(stderr,
                   "vantorq-codesign: the identity's team (subject OU) is \"%s\", not \"%s\"\n",
                   unit ? unit->c_str() : "", team->c_str());
      return kExitInvalid;
    }
  }
  const std::string& path = arguments->operands[0];
  if (!vantorq::security::signCode(*identity, *identifier, path, error)) {
    std::fprintf(stderr, "vantorq-codesign: %s\n", error.c_str());
    return kExitInvalid;
  }
  std::printf("%s: signed as %s\n", path.c_str(), identifier->c_str());
  return 0;
}

int verify(int argc, char** argv) {
  std::string problem;
  const auto arguments = parseArguments(argc, argv, {"-R", "--pid"}, problem);
  if (!arguments) return usage(problem);
  SecRequirementRef requirement = nullptr;
  if (const auto text = arguments->option("-R")) {
    const OSStatus status = SecRequirementCreateWithString(text->c_str(), 0, &requirement);
    if (status != vqSecSuccess) return reportInvalid("requirement", status);
  }
  CodeTarget target;
  OSStatus status = openTarget(*arguments, target, problem);
  if (!problem.empty()) {
    SecRequirementRelease(requirement);
    return usage(problem);
  }
  if (status == vqSecSuccess) status = SecCodeCheckValidity(target.code, 0, requirement);
  SecRequirementRelease(requirement);
  if (status != vqSecSuccess) return reportInvalid(target.name, status);
  std::printf("%s: valid\n", target.name.c_str());
  return 0;
}

int show(int argc, char** argv) {
  std::string problem;
  const auto arguments = parseArguments(argc, argv, {"--pid"}, problem);
  if (!arguments) return usage(problem);
  CodeTarget target;
  OSStatus status = openTarget(*arguments, target, problem);
  if (!problem.empty()) return usage(problem);
  VqSigningInformation information{};
  if (status == vqSecSuccess) status = SecCodeCopySigningInformation(target.code, 0, &information);
  if (status != vqSecSuccess) return reportInvalid(target.name, status);
  auto line = [](const char* key, const char* value) {
    if (value != nullptr) std::printf("%s: %s\n", key, value);
  };
  line("path", information.path);
  line("identifier", information.identifier);
  line("team", information.teamIdentifier);
  line("bundle", information.isBundle ? "yes" : "no");
  line("version", information.bundleVersion);
  line("shortVersion", information.bundleShortVersion);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "sign") return sign(argc, argv);
  if (command == "verify") return verify(argc, argv);
  if (command == "show") return show(argc, argv);
  if (command == "-h" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return usage(command.empty() ? "no command" : "unknown command " + std::string(command));
}
