#include "bundle_verifier.h"

#include <dlfcn.h>

#include "platform/product_settings.h"
#include "platform/vpn_errors.h"
#include "vantorq/security.h"
#include "vantorq/security_paths.h"

namespace platform::service {
namespace {

class SignatureVerifier : public BundleVerifier {
 public:
  struct Functions {
    decltype(&SecStaticCodeCreateWithPath) createWithPath;
    decltype(&SecRequirementCreateWithString) createRequirement;
    decltype(&SecStaticCodeCheckValidity) checkValidity;
    decltype(&SecCodeRelease) releaseCode;
    decltype(&SecRequirementRelease) releaseRequirement;
    decltype(&VqSecStatusDescription) describe;
  };

  SignatureVerifier(void* library, Functions functions)
      : library_(library), functions_(functions) {}
  ~SignatureVerifier() override { ::dlclose(library_); }

  std::optional<Error> verify(const std::filesystem::path& bundle,
                              const std::string& bundleIdentifier) override {
    // What is installed must be this bundle, signed by the product's team through a trusted
    // anchor.
    std::string text = "identifier \"" + bundleIdentifier +
                       "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                       productSettings().signingTeamIdentifier + "\"";
    SecStaticCodeRef code = nullptr;
    SecRequirementRef requirement = nullptr;
    OSStatus status = functions_.createWithPath(bundle.c_str(), 0, &code);
    if (status == 0) status = functions_.createRequirement(text.c_str(), 0, &requirement);
    if (status == 0) status = functions_.checkValidity(code, 0, requirement);
    functions_.releaseCode(code);
    functions_.releaseRequirement(requirement);
    if (status == 0) return std::nullopt;
    return systemExtensionError(
        SystemExtensionErrorCode::codeSignatureInvalid,
        "The extension's code signature is not valid",
        std::string(functions_.describe(status)) + " (status " + std::to_string(status) + ")");
  }

 private:
  void* library_;
  Functions functions_;
};

class RefusingVerifier : public BundleVerifier {
 public:
  explicit RefusingVerifier(std::string reason) : reason_(std::move(reason)) {}
  std::optional<Error> verify(const std::filesystem::path&, const std::string&) override {
    return systemExtensionError(SystemExtensionErrorCode::codeSignatureInvalid,
                                "The extension's code signature cannot be checked", reason_);
  }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<BundleVerifier> makeRefusingVerifier(std::string reason) {
  return std::make_unique<RefusingVerifier>(std::move(reason));
}

std::unique_ptr<BundleVerifier> makeSignatureVerifier(std::string& whyNot) {
  void* library = ::dlopen(VANTORQ_SECURITY_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    whyNot = std::string("the code-signing library cannot be loaded: ") + ::dlerror();
    return nullptr;
  }
  auto find = [&](const char* name) { return ::dlsym(library, name); };
  SignatureVerifier::Functions functions{
      reinterpret_cast<decltype(functions.createWithPath)>(find("SecStaticCodeCreateWithPath")),
      reinterpret_cast<decltype(functions.createRequirement)>(
          find("SecRequirementCreateWithString")),
      reinterpret_cast<decltype(functions.checkValidity)>(find("SecStaticCodeCheckValidity")),
      reinterpret_cast<decltype(functions.releaseCode)>(find("SecCodeRelease")),
      reinterpret_cast<decltype(functions.releaseRequirement)>(find("SecRequirementRelease")),
      reinterpret_cast<decltype(functions.describe)>(find("VqSecStatusDescription"))};
  if (!functions.createWithPath || !functions.createRequirement || !functions.checkValidity ||
      !functions.releaseCode || !functions.releaseRequirement || !functions.describe) {
    ::dlclose(library);
    whyNot = "the code-signing library lacks a function the service needs";
    return nullptr;
  }
  return std::make_unique<SignatureVerifier>(library, functions);
}

}  // namespace platform::service
