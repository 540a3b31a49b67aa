/*
 * Decides whether the parent process satisfies the product's code requirement, using a
 * code-signing library loaded for the duration of one call. verifyCaller resolves the entry points
 * through SecurityFunctions, turns the parent's pid into a code object, compiles the requirement
 * text and checks one against the other. A step that fails yields a reason, and so a refusal. The
 * code objects come from the loaded library, so they are released before its handle closes.
 */
#include "vpnctl/CallerVerification.h"

#include <dlfcn.h>
#include <unistd.h>

#include "vantorq/security.h"
#include "vpnctl/Texts.h"

namespace vpnctl {
namespace {

// The four code-signing entry points the check needs, with the handle that keeps them loaded.
struct SecurityFunctions {
  using CopyGuest = OSStatus (*)(SecCodeRef, const SecGuestAttribute*, size_t, uint32_t,
                                 SecCodeRef*);
  using CheckValidity = OSStatus (*)(SecCodeRef, uint32_t, SecRequirementRef);
  using CreateRequirement = OSStatus (*)(const char*, uint32_t, SecRequirementRef*);
  using ReleaseCode = void (*)(SecCodeRef);
  using ReleaseRequirement = void (*)(SecRequirementRef);

  // Doesn't throw or report: a library that fails to open or lacks a symbol leaves null pointers
  // behind, and usable() must be asked before any of them is called.
  explicit SecurityFunctions(const std::string& path)
      : handle(::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    if (!handle) return;
    copyGuest = reinterpret_cast<CopyGuest>(::dlsym(handle, "SecCodeCopyGuestWithAttributes"));
    checkValidity = reinterpret_cast<CheckValidity>(::dlsym(handle, "SecCodeCheckValidity"));
    createRequirement =
        reinterpret_cast<CreateRequirement>(::dlsym(handle, "SecRequirementCreateWithString"));
    // A data symbol: the address of the library's pointer to the key text.
    if (auto* key = static_cast<const char* const*>(::dlsym(handle, "kSecGuestAttributePid"))) {
      pidKey = *key;
    }
    // Releasing is not part of the check; without these the objects are left to process exit.
    releaseCode = reinterpret_cast<ReleaseCode>(::dlsym(handle, "SecCodeRelease"));
    releaseRequirement =
        reinterpret_cast<ReleaseRequirement>(::dlsym(handle, "SecRequirementRelease"));
  }
  ~SecurityFunctions() {
    if (handle) ::dlclose(handle);
  }
  // The object owns one dlopen reference; a copy would close it a second time.
  SecurityFunctions(const SecurityFunctions&) = delete;
  SecurityFunctions& operator=(const SecurityFunctions&) = delete;

  // An empty key text counts as missing too, since the parent could not be looked up by pid under
  // it.
  bool usable() const {
    return handle && copyGuest && checkValidity && createRequirement && pidKey && *pidKey;
  }

  // Null when the library could not be opened. The function pointers and pidKey below point into
  // the library and hold only while this is open.
  void* handle;
  CopyGuest copyGuest = nullptr;
  CheckValidity checkValidity = nullptr;
  CreateRequirement createRequirement = nullptr;
  const char* pidKey = nullptr;
  ReleaseCode releaseCode = nullptr;
  ReleaseRequirement releaseRequirement = nullptr;
};

std::string status(OSStatus value) {
  return std::to_string(value);
}

}  // namespace

std::optional<std::string> verifyCaller(const std::string& securityLibraryPath,
                                        const std::string& teamIdentifier) {
  const pid_t parent = ::getppid();
  // getppid gives 0 for a parent outside this pid namespace and 1 once init has adopted the
  // process; neither is a caller to check.
  if (parent < 2) return "no parent process";

  SecurityFunctions security(securityLibraryPath);
  if (!security.usable()) return "Security.framework unavailable";

  // Borrows the key text from the library, so `security` has to outlive it.
  const SecGuestAttribute attribute{security.pidKey, static_cast<int64_t>(parent)};
  SecCodeRef code = nullptr;
  const OSStatus copied = security.copyGuest(nullptr, &attribute, 1, 0, &code);
  // A success status without a code object is refused as well, because there would be nothing to
  // check.
  if (copied != vqSecSuccess || code == nullptr) {
    if (code && security.releaseCode) security.releaseCode(code);
    return "cannot inspect parent " + std::to_string(parent) + " (OSStatus " + status(copied) + ")";
  }

  // Failures from here on are collected rather than returned, so that both objects are released on
  // every path.
  std::optional<std::string> reason;
  SecRequirementRef requirement = nullptr;
  const std::string text = parentRequirement(teamIdentifier);
  // The validity check runs only with a compiled requirement; a null one must not reach it, as it
  // would leave the team unchecked.
  if (const OSStatus compiled = security.createRequirement(text.c_str(), 0, &requirement);
      compiled != vqSecSuccess || requirement == nullptr) {
    reason = "bad requirement (OSStatus " + status(compiled) + ")";
  } else if (const OSStatus checked = security.checkValidity(code, 0, requirement);
             checked != vqSecSuccess) {
    reason = "parent " + std::to_string(parent) + " is not Vantorq VPN (OSStatus " +
             status(checked) + ")";
  }
  if (security.releaseCode) security.releaseCode(code);
  if (requirement && security.releaseRequirement) security.releaseRequirement(requirement);
  if (reason) return reason;

  // The parent may have ended and its pid been reused while we looked.
  if (::getppid() != parent) return "parent changed during verification";
  return std::nullopt;
}

}  // namespace vpnctl
