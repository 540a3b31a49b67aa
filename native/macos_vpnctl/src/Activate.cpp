// activate: installs or updates the tunnel extension through a system-extension request.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "Commands.h"
#include "platform/system_extension_request.h"
#include "vpnctl/Output.h"
#include "vpnctl/Texts.h"

namespace vpnctl {
namespace {

namespace sysext = platform::sysext;

class Activation : public sysext::RequestDelegate {
 public:
  sysext::ReplacementAction actionForReplacingExtension(
      const sysext::ExtensionProperties& existing,
      const sysext::ExtensionProperties& replacement) override {
    // The same copy again is left alone; any other version replaces it.
    if (existing.bundleVersion == replacement.bundleVersion &&
        existing.bundleShortVersion == replacement.bundleShortVersion) {
      return sysext::ReplacementAction::cancel;
    }
    return sysext::ReplacementAction::replace;
  }
  void requestNeedsUserApproval() override { Emit({{"event", "needs-approval"}}); }
  void requestDidFinishWithResult(sysext::RequestResult result) override {
    Finish(true, result == sysext::RequestResult::willCompleteAfterReboot
                     ? "willCompleteAfterReboot"
                     : "activated");
  }
  void requestDidFailWithError(const platform::Error& error) override {
    Finish(false, std::nullopt, activationErrorText(error));
  }
};

// The platform holds the delegate weakly; this keeps it for the life of the process.
std::shared_ptr<Activation> gActivation;

// The extension ships beside the tool's own bundle: both sit in the directory that holds the
// tool's bundle directory. An explicit VANTORQ_SYSTEM_EXTENSIONS_DIR wins; a tool that is not in
// its bundle (run from the build tree) leaves the platform's default in place.
void useBundledExtension() {
  if (const char* chosen = std::getenv("VANTORQ_SYSTEM_EXTENSIONS_DIR"); chosen && *chosen) return;
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  const auto directory = program.parent_path().parent_path();
  if (std::filesystem::is_directory(
          directory / (std::string(kExtensionBundleIdentifier) + ".systemextension"), error)) {
    // Still single-threaded here: nothing reads the environment concurrently.
    ::setenv("VANTORQ_SYSTEM_EXTENSIONS_DIR", directory.c_str(), 1);
  }
}

}  // namespace

void Activate() {
  useBundledExtension();
  gActivation = std::make_shared<Activation>();
  auto request = sysext::Request::activationRequest(kExtensionBundleIdentifier,
                                                    platform::dispatch::Queue::main());
  request->setDelegate(gActivation);
  sysext::Manager::shared().submitRequest(request);
}

}  // namespace vpnctl
