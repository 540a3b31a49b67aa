// connect: writes this system's VPN configuration for the server on standard input and starts it.
#include <unistd.h>

#include <cerrno>

#include "Commands.h"
#include "platform/product_settings.h"
#include "vpnctl/Output.h"
#include "vpnctl/Texts.h"

namespace vpnctl {
namespace {

using platform::ProviderDictionary;
using platform::vpn::TunnelProviderManager;

// Reads to the end of input, since a pipe may deliver the JSON in several pieces; a writer that
// keeps its end open keeps this waiting.
std::string readStandardInput() {
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      input.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      continue;
    } else {
      return input;  // end of input, or nothing more to be had
    }
  }
}

// Runs last, once the configuration has been saved and loaded again. The same dictionary is also
// handed over directly as the start options.
void start(const std::shared_ptr<TunnelProviderManager>& manager,
           const ProviderDictionary& configuration) {
  if (auto error = manager->connection()->startVPNTunnel(configuration)) {
    Finish(false, std::nullopt,
           "startVPNTunnel: " +
               (error->localizedDescription.empty() ? "unknown" : error->localizedDescription));
  }
  // The tunnel connects later; status and watch tell when.
  Finish(true, "starting");
}

}  // namespace

// Works as a chain in which each step starts in the completion of the one before: load all, save,
// load again, start. The input is read and checked first, so unusable input ends the process
// before any configuration is touched.
void Connect() {
  auto configuration = providerConfigurationFromInput(readStandardInput());
  if (!configuration) Finish(false, std::nullopt, "connect: vlessConfig is required on stdin");

  // Captures the dictionary by value, because the local optional is gone once Connect returns.
  TunnelProviderManager::loadAllFromPreferences([configuration = *configuration](auto managers,
                                                                                 auto error) {
    if (error)
      Finish(false, std::nullopt, "loadAllFromPreferences: " + error->localizedDescription);
    auto manager = FindManager(managers);
    // An existing configuration is reused, so a repeated connect rewrites it instead of adding a
    // second one.
    if (!manager) manager = TunnelProviderManager::create();
    // Always a new protocol object: nothing of an earlier connect survives in it.
    auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
    // FindManager matches on this identifier; without it the other subcommands would not find the
    // configuration again.
    protocol->providerBundleIdentifier = kExtensionBundleIdentifier;
    protocol->serverAddress = kConfigurationDescription;
    protocol->providerConfiguration = configuration;
    protocol->designatedRequirement =
        designatedRequirement(platform::productSettings().signingTeamIdentifier);
    manager->setProtocolConfiguration(std::move(protocol));
    manager->setLocalizedDescription(kConfigurationDescription);
    manager->setEnabled(true);

    // The completion holds the manager, keeping it alive until the tunnel has been started.
    manager->saveToPreferences([manager, configuration](auto saveError) {
      if (saveError) {
        Finish(false, std::nullopt, "saveToPreferences: " + saveError->localizedDescription);
      }
      // The start waits for this second load, so a configuration that could not be saved or read
      // back is never started.
      manager->loadFromPreferences([manager, configuration](auto loadError) {
        if (loadError) {
          Finish(false, std::nullopt, "loadFromPreferences: " + loadError->localizedDescription);
        }
        start(manager, configuration);
      });
    });
  });
}

}  // namespace vpnctl
