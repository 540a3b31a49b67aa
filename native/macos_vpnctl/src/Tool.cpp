#include "vpnctl/Tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "Commands.h"
#include "platform/dispatch.h"
#include "platform/product_settings.h"
#include "vpnctl/CallerVerification.h"
#include "vpnctl/Output.h"
#include "vpnctl/Texts.h"

namespace vpnctl {
namespace {

struct Subcommand {
  std::string_view name;
  void (*start)();
};

// Looked up in this order, exactly and case-sensitively.
constexpr Subcommand kSubcommands[] = {
    {"activate", Activate},     {"connect", Connect},
    {"disconnect", Disconnect}, {"restart-engine", RestartEngine},
    {"status", Status},         {"reset", Reset},
    {"watch", Watch},
};

}  // namespace

void run(int argc, char** argv, const std::string& securityLibraryPath) {
  // Readers take standard output alone as the tool's word: whatever a library might say on
  // standard error (a failed assertion, say) goes nowhere.
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDERR_FILENO);
    if (null != STDERR_FILENO) ::close(null);
  }
  const std::string subcommand = argc > 1 && argv[1] ? argv[1] : "";
  // Before the subcommand is even looked at: an unverified caller learns nothing, not even usage.
  if (auto reason =
          verifyCaller(securityLibraryPath, platform::productSettings().signingTeamIdentifier)) {
    Finish(false, std::nullopt, "unauthorized caller: " + *reason);
  }
  const Subcommand* chosen = nullptr;
  for (const auto& candidate : kSubcommands) {
    if (candidate.name == subcommand) {
      chosen = &candidate;
      break;
    }
  }
  if (!chosen) Finish(false, std::nullopt, kUsage);
  chosen->start();
  platform::dispatch::dispatchMain();
}

}  // namespace vpnctl
