/*
 * Runs tunnel control as promises: each exported function makes a PendingCall on the JavaScript
 * thread, starts platform work and returns the promise, while the callbacks hold the call and
 * settle it through DeliverResult. Functions that work on the connection load the saved
 * configurations afresh and pick one with FindVantorqManager, so no manager is kept between calls.
 * Activation instead submits a system extension request, whose delegate stays in a shared,
 * mutex-guarded list until its outcome has been delivered.
 */
#include "tunnel_operations.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "approval_notifier.h"
#include "pending_call.h"
#include "platform/system_extension_request.h"
#include "platform_texts.h"
#include "thread_annotations.h"

namespace vantorq::addon {

namespace vpn = platform::vpn;
namespace sysext = platform::sysext;
using platform::VpnStatus;

namespace {

// Answers the platform's questions about one activation request and hands its outcome over once.
class VantorqActivationDelegate : public sysext::RequestDelegate {
 public:
  using Completion = std::function<void(bool ok, std::string status, std::string error)>;

  // Set before the request is submitted, never changed after.
  Completion completion;

  sysext::ReplacementAction actionForReplacingExtension(
      const sysext::ExtensionProperties&, const sysext::ExtensionProperties&) override {
    // The desktop application ships the copy it wants: always install it, whatever the versions.
    return sysext::ReplacementAction::replace;
  }

  // Does not settle the call: the promise stays pending until one of the two outcome methods below
  // runs.
  void requestNeedsUserApproval() override { NotifyNeedsApproval(); }

  // A finish counts as success even when a restart is still needed, so callers must read the
  // status and not just ok.
  void requestDidFinishWithResult(sysext::RequestResult result) override {
    switch (result) {
      case sysext::RequestResult::completed:
        return complete(true, "activated", "");
      case sysext::RequestResult::willCompleteAfterReboot:
        return complete(true, "willCompleteAfterReboot", "");
    }
    // A value outside the listed results still settles the call; otherwise the promise would stay
    // pending and the delegate would stay in the list.
    complete(true, "unknown", "");
  }

  void requestDidFailWithError(const platform::Error& error) override {
    complete(false, "", error.localizedDescription);
  }

 private:
  void complete(bool ok, std::string status, std::string error) {
    // The platform answers a request once; a second answer must not settle anything again.
    if (completed_.exchange(true)) return;
    if (completion) completion(ok, std::move(status), std::move(error));
  }

  std::atomic<bool> completed_{false};
};

// The platform holds a request's delegate only weakly: each activation's delegate lives here
// from submission until its completion has run. Added to on the JavaScript thread, removed from
// on the main queue.
vantorq::Mutex delegatesMutex;
// Callers use the returned reference only while holding the mutex. The vector is never deleted, so
// no destructor runs on it at process exit while the main queue may still reach it.
std::vector<std::shared_ptr<VantorqActivationDelegate>>& pendingActivationDelegates()
    REQUIRES(delegatesMutex) {
  static auto* delegates = new std::vector<std::shared_ptr<VantorqActivationDelegate>>();
  return *delegates;
}

void forgetDelegate(const VantorqActivationDelegate* delegate) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is freed
  // first, then this reference, which may destroy the delegate and the call its completion holds.
  std::shared_ptr<VantorqActivationDelegate> last;  // released outside the lock
  vantorq::MutexLock lock(delegatesMutex);
  auto& delegates = pendingActivationDelegates();
  auto found = std::find_if(delegates.begin(), delegates.end(),
                            [&](const auto& held) { return held.get() == delegate; });
  if (found == delegates.end()) return;
  last = std::move(*found);
  delegates.erase(found);
}

// The promise is not rejected: it resolves with ok false and this text as error.
void deliverFailure(const std::shared_ptr<PendingCall>& call, std::string error) {
  DeliverResult(call, false, std::nullopt, std::move(error));
}

void deliverStatus(const std::shared_ptr<PendingCall>& call, std::string status) {
  DeliverResult(call, true, std::move(status), std::nullopt);
}

// Covers both a missing error and one without text, so a message built with a prefix such as
// "startVPNTunnel: " always ends in something readable.
std::string describedOrUnknown(const std::optional<platform::Error>& error) {
  if (!error || error->localizedDescription.empty()) return "unknown error";
  return error->localizedDescription;
}

}  // namespace

Napi::Value Activate(const Napi::CallbackInfo& info) {
  auto call = MakePendingCall(info.Env(), "VantorqActivate");
  auto delegate = std::make_shared<VantorqActivationDelegate>();
  const VantorqActivationDelegate* identity = delegate.get();
  // Captures a plain pointer because the delegate owns this function; a shared one would form a
  // cycle that keeps both alive. forgetDelegate comes last since it may free the delegate, and
  // this function's captures with it.
  delegate->completion = [call, identity](bool ok, std::string status, std::string error) {
    DeliverResult(call, ok, std::move(status), std::move(error));
    forgetDelegate(identity);
  };
  {
    // The delegate must be listed before the request is submitted, as the local reference ends
    // with this function and the answer may come later.
    vantorq::MutexLock lock(delegatesMutex);
    pendingActivationDelegates().push_back(delegate);
  }
  auto request = sysext::Request::activationRequest(kExtensionBundleIdentifier,
                                                    platform::dispatch::Queue::main());
  request->setDelegate(delegate);
  sysext::Manager::shared().submitRequest(request);
  return call->promise();
}

// Loads the configurations, saves the chosen one, reads it back and starts the tunnel, each step
// inside the callback of the one before. The first failure settles the call and ends the chain. A
// missing URI also resolves with ok false instead of throwing; optional arguments of the wrong
// type are ignored.
Napi::Value Connect(const Napi::CallbackInfo& info) {
  auto call = MakePendingCall(info.Env(), "VantorqConnect");
  if (info.Length() < 1 || !info[0].IsString()) {
    deliverFailure(call, "connect requires a vless:// URI argument");
    return call->promise();
  }
  platform::ProviderDictionary configuration;
  configuration["vlessConfig"] = info[0].As<Napi::String>().Utf8Value();
  if (info.Length() >= 2 && info[1].IsString()) {
    std::string engineConfiguration = info[1].As<Napi::String>().Utf8Value();
    // An empty string counts as absent, so the key exists only when it has content.
    if (!engineConfiguration.empty()) configuration["xrayConfig"] = std::move(engineConfiguration);
  }
  if (info.Length() >= 3 && info[2].IsNumber()) {
    configuration["healthSocksPort"] = info[2].As<Napi::Number>().Int32Value();
  }

  vpn::TunnelProviderManager::loadAllFromPreferences(
      [call, configuration](std::vector<std::shared_ptr<vpn::TunnelProviderManager>> managers,
                            std::optional<platform::Error> error) {
        if (error) return deliverFailure(call, error->localizedDescription);
        auto manager = FindVantorqManager(managers);
        // An existing configuration is reused, so repeated connects update one entry instead of
        // adding more.
        if (!manager) manager = vpn::TunnelProviderManager::create();
        auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
        protocol->providerBundleIdentifier = kExtensionBundleIdentifier;
        protocol->serverAddress = "Vantorq VPN";
        protocol->providerConfiguration = configuration;
        // The whole protocol object is replaced, so an option left out of this call does not
        // survive from an earlier one.
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("Vantorq VPN");
        manager->setEnabled(true);
        manager->saveToPreferences([call, configuration,
                                    manager](std::optional<platform::Error> saved) {
          if (saved)
            return deliverFailure(call, "saveToPreferences: " + saved->localizedDescription);
          // Reading the configuration back after the save lets the start use what was stored; a
          // newly created manager may otherwise be refused as invalid.
          manager->loadFromPreferences([call, configuration,
                                        manager](std::optional<platform::Error> loaded) {
            if (loaded) {
              return deliverFailure(call, "loadFromPreferences: " + loaded->localizedDescription);
            }
            // The same dictionary goes in as start options and is also saved in the protocol
            // above.
            auto refused = manager->connection()->startVPNTunnel(configuration);
            if (refused)
              return deliverFailure(call, "startVPNTunnel: " + describedOrUnknown(refused));
            // Means only that the start request was accepted; Status tells whether the tunnel has
            // connected.
            deliverStatus(call, "starting");
          });
        });
      });
  return call->promise();
}

Napi::Value Disconnect(const Napi::CallbackInfo& info) {
  auto call = MakePendingCall(info.Env(), "VantorqDisconnect");
  vpn::TunnelProviderManager::loadAllFromPreferences(
      [call](std::vector<std::shared_ptr<vpn::TunnelProviderManager>> managers,
             std::optional<platform::Error>) {
        // A list that cannot be loaded holds no configuration to stop.
        auto manager = FindVantorqManager(managers);
        // Having nothing to stop is a success here, whereas Stats reports the same text as a
        // failure.
        if (!manager) return deliverStatus(call, "not-connected");
        manager->connection()->stopVPNTunnel();
        deliverStatus(call, "stopping");
      });
  return call->promise();
}

Napi::Value Status(const Napi::CallbackInfo& info) {
  auto call = MakePendingCall(info.Env(), "VantorqStatus");
  vpn::TunnelProviderManager::loadAllFromPreferences(
      [call](std::vector<std::shared_ptr<vpn::TunnelProviderManager>> managers,
             std::optional<platform::Error> error) {
        if (error) return deliverFailure(call, error->localizedDescription);
        auto manager = FindVantorqManager(managers);
        // The same text StatusName gives for VpnStatus::invalid, so callers see no difference
        // between the two cases.
        if (!manager) return deliverStatus(call, "invalid");
        deliverStatus(call, StatusName(manager->connection()->status()));
      });
  return call->promise();
}

Napi::Value Stats(const Napi::CallbackInfo& info) {
  auto call = MakePendingCall(info.Env(), "VantorqStats");
  vpn::TunnelProviderManager::loadAllFromPreferences(
      [call](std::vector<std::shared_ptr<vpn::TunnelProviderManager>> managers,
             std::optional<platform::Error> error) {
        if (error) return deliverFailure(call, error->localizedDescription);
        auto manager = FindVantorqManager(managers);
        // The null test must come first, since the status is read through the manager.
        if (!manager || manager->connection()->status() != VpnStatus::connected) {
          return deliverFailure(call, "not-connected");
        }
        std::string request = "stats";
        auto refused = manager->connection()->sendProviderMessage(
            std::vector<std::uint8_t>(request.begin(), request.end()),
            [call](std::optional<std::vector<std::uint8_t>> reply) {
              // Only a missing reply is a failure; one that is empty or not valid UTF-8 succeeds
              // with an empty status.
              if (!reply) return deliverFailure(call, "empty response from extension");
              deliverStatus(call, Utf8TextOrEmpty(*reply));
            });
        // Settles the call when the message was not accepted. Should the reply handler run as
        // well, DeliverResult keeps whichever result comes first.
        if (refused) deliverFailure(call, "sendProviderMessage: " + describedOrUnknown(refused));
      });
  return call->promise();
}

}  // namespace vantorq::addon
