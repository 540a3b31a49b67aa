// disconnect, restart-engine, status and reset, and the configuration lookup they share.
#include "Commands.h"

#include <atomic>
#include <string>

#include "vpnctl/Output.h"
#include "vpnctl/Texts.h"

namespace vpnctl {
namespace {

using platform::VpnStatus;
using platform::vpn::TunnelProviderManager;

// A configuration without a protocol, or with one of another type, makes the cast give null and so
// counts as foreign.
bool belongsToThisSystem(const TunnelProviderManager& manager) {
  auto protocol = std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(
      manager.protocolConfiguration());
  return protocol && protocol->providerBundleIdentifier == kExtensionBundleIdentifier;
}

}  // namespace

// Null entries are skipped, so a non-null result always has a protocol carrying this system's
// identifier.
std::shared_ptr<TunnelProviderManager> FindManager(
    const std::vector<std::shared_ptr<TunnelProviderManager>>& managers) {
  for (const auto& manager : managers) {
    if (manager && belongsToThisSystem(*manager)) return manager;
  }
  return nullptr;
}

// The action is captured by copy because the completion may run after this function has returned.
// It receives null when no configuration matches, so each action has to test for that before using
// the manager.
void WithManager(std::function<void(std::shared_ptr<TunnelProviderManager>)> action) {
  TunnelProviderManager::loadAllFromPreferences([action](auto managers, auto error) {
    if (error) Finish(false, std::nullopt, error->localizedDescription);
    action(FindManager(managers));
  });
}

void Disconnect() {
  WithManager([](auto manager) {
    // Nothing to stop counts as success. Finish does not return, which is why the next line may
    // use the manager without an else.
    if (!manager) Finish(true, "not-configured");
    manager->connection()->stopVPNTunnel();
    Finish(true, "stopping");
  });
}

void RestartEngine() {
  WithManager([](auto manager) {
    // The null test has to come first, since the status is read through the manager.
    if (!manager || manager->connection()->status() != VpnStatus::connected) {
      Finish(false, std::nullopt, "not connected");
    }
    const std::string request = "restartEngine";
    // There are two ways to fail: an error returned at once means the message was not sent, while
    // a bad answer shows up later in the callback.
    auto refused = manager->connection()->sendProviderMessage(
        std::vector<std::uint8_t>(request.begin(), request.end()), [](auto reply) {
          // A missing reply becomes empty text and a reply that is not UTF-8 becomes no text.
          // Neither equals "ok", so both fail, the first with an empty status and the second with
          // none.
          const auto text = reply ? decodeUtf8(*reply) : std::optional<std::string>("");
          if (text == "ok") Finish(true, "ok");
          Finish(false, text, "engine restart failed");
        });
    if (refused) {
      Finish(false, std::nullopt,
             refused->localizedDescription.empty() ? "sendProviderMessage failed"
                                                   : refused->localizedDescription);
    }
    // The extension answers after its relaunch and egress check; the reply ends the process.
  });
}

void Status() {
  WithManager([](auto manager) {
    if (!manager) Finish(true, "invalid");
    auto connection = manager->connection();
    const VpnStatus status = connection->status();
    if (status != VpnStatus::disconnected) Finish(true, statusName(status));
    // The result stays ok even with an error text: the query succeeded, and the text only tells
    // why the tunnel last went down.
    connection->fetchLastDisconnectError([](auto error) {
      if (!error) Finish(true, "disconnected");
      Finish(true, "disconnected", statusDisconnectErrorText(*error));
    });
  });
}

// Loads the list itself instead of using WithManager, because every matching configuration has to
// go, not just the first.
void Reset() {
  TunnelProviderManager::loadAllFromPreferences([](auto managers, auto error) {
    if (error) Finish(false, std::nullopt, error->localizedDescription);
    std::vector<std::shared_ptr<TunnelProviderManager>> ours;
    for (const auto& manager : managers) {
      if (manager && belongsToThisSystem(*manager)) ours.push_back(manager);
    }
    // Without this exit an empty list would start no removal, and no completion would ever end the
    // process.
    if (ours.empty()) Finish(true, "none");
    // Removals complete on the platform's queues, possibly together: exactly one sees zero.
    auto outstanding = std::make_shared<std::atomic<std::size_t>>(ours.size());
    for (const auto& manager : ours) {
      manager->connection()->stopVPNTunnel();
      manager->removeFromPreferences([outstanding](auto removeError) {
        // The first failed removal ends the process, whether or not the others have completed.
        if (removeError) {
          Finish(false, std::nullopt,
                 "removeFromPreferences: " + removeError->localizedDescription);
        }
        // fetch_sub returns the value before the subtraction: with two removals the completions
        // see 2 and then 1, and the one that sees 1 reports.
        if (outstanding->fetch_sub(1) == 1) Finish(true, "removed");
      });
    }
  });
}

}  // namespace vpnctl
