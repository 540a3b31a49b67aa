// The C interface over the verifier. No exception leaves it: an unexpected one (memory) is a
// failed check, never a crash in the caller.
#include <openssl/err.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "vantorq/security.h"
#include "verifier.h"

struct VqSecCode {
  // Exactly one of: a path (static code) or a process.
  std::string path;
  std::optional<vantorq::security::ProcessCode> process;
  // What the last successful check saw; backs the strings of VqSigningInformation.
  vantorq::security::VerifiedSignature signature;

  ~VqSecCode() {
    if (process && process->executable >= 0) ::close(process->executable);
  }
};

struct VqSecRequirement {
  vantorq::security::Requirement requirement;
};

const char* const kSecGuestAttributePid = "pid";

namespace {

using namespace vantorq::security;

// Runs a body that returns a status; turns anything thrown into a failure and leaves OpenSSL's
// per-thread error queue empty for the caller.
template <typename Body>
OSStatus guarded(OSStatus onThrow, Body&& body) {
  OSStatus status;
  try {
    status = body();
  } catch (...) {
    status = onThrow;
  }
  ERR_clear_error();
  return status;
}

OSStatus checkCode(VqSecCode* code, uint32_t flags, const VqSecRequirement* requirement) {
  if (code == nullptr) return vqSecParam;
  if (flags != 0) return vqSecCSInvalidFlags;
  return guarded(vqSecCSSignatureFailed, [&]() -> OSStatus {
    VerifiedSignature signature;
    const OSStatus status = code->process ? verifyProcessCode(*code->process, signature)
                                          : verifyStaticCode(code->path, signature);
    if (status != vqSecSuccess) return status;
    const bool satisfied =
        requirement == nullptr || satisfies(requirement->requirement, signature.facts());
    code->signature = std::move(signature);
    return satisfied ? vqSecSuccess : vqSecCSReqFailed;
  });
}

const char* textOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

extern "C" {

OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, const SecGuestAttribute* attributes,
                                        size_t count, uint32_t flags, SecCodeRef* guest) {
  if (guest == nullptr) return vqSecParam;
  *guest = nullptr;
  if (host != nullptr || attributes == nullptr || count != 1 || attributes[0].key == nullptr ||
      std::strcmp(attributes[0].key, kSecGuestAttributePid) != 0) {
    return vqSecParam;
  }
  if (flags != 0) return vqSecCSInvalidFlags;
  const int64_t pid = attributes[0].value;
  if (pid <= 0 || pid > INT32_MAX) return vqSecCSNoSuchCode;
  return guarded(vqSecCSGuestInvalid, [&]() -> OSStatus {
    ProcessCode process;
    const OSStatus status = openProcessCode(static_cast<pid_t>(pid), process);
    if (status != vqSecSuccess) return status;
    auto* code = new (std::nothrow) VqSecCode;
    if (code == nullptr) {
      ::close(process.executable);
      return vqSecCSGuestInvalid;
    }
    code->process = process;
    *guest = code;
    return vqSecSuccess;
  });
}

OSStatus SecStaticCodeCreateWithPath(const char* path, uint32_t flags, SecStaticCodeRef* code) {
  if (code == nullptr) return vqSecParam;
  *code = nullptr;
  if (path == nullptr || *path == '\0') return vqSecParam;
  if (flags != 0) return vqSecCSInvalidFlags;
  return guarded(vqSecCSStaticCodeNotFound, [&]() -> OSStatus {
    if (::access(path, F_OK) != 0) return vqSecCSStaticCodeNotFound;
    auto created = std::make_unique<VqSecCode>();
    created->path = path;
    *code = created.release();
    return vqSecSuccess;
  });
}

OSStatus SecRequirementCreateWithString(const char* text, uint32_t flags,
                                        SecRequirementRef* requirement) {
  if (requirement == nullptr) return vqSecParam;
  *requirement = nullptr;
  if (text == nullptr) return vqSecParam;
  if (flags != 0) return vqSecCSInvalidFlags;
  return guarded(vqSecCSReqSyntax, [&]() -> OSStatus {
    // strnlen: a text longer than the bound is refused without reading all of it.
    const std::size_t length = ::strnlen(text, kMaxRequirementBytes + 1);
    auto compiled = compileRequirement(std::string_view(text, length));
    if (!compiled) return vqSecCSReqSyntax;
    *requirement = new VqSecRequirement{std::move(*compiled)};
    return vqSecSuccess;
  });
}

OSStatus SecCodeCheckValidity(SecCodeRef code, uint32_t flags, SecRequirementRef requirement) {
  return checkCode(code, flags, requirement);
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef code, uint32_t flags,
                                    SecRequirementRef requirement) {
  return checkCode(code, flags, requirement);
}

OSStatus SecCodeCopySigningInformation(SecCodeRef code, uint32_t flags,
                                       VqSigningInformation* information) {
  if (information == nullptr) return vqSecParam;
  *information = VqSigningInformation{};
  const OSStatus status = checkCode(code, flags, nullptr);
  if (status != vqSecSuccess) return status;
  const VerifiedSignature& signature = code->signature;
  information->identifier = signature.identifier.c_str();
  information->teamIdentifier = textOrNull(signature.teamIdentifier);
  information->bundleVersion = textOrNull(signature.version);
  information->bundleShortVersion = textOrNull(signature.shortVersion);
  information->path = signature.path.c_str();
  information->isBundle = signature.bundle ? 1 : 0;
  return vqSecSuccess;
}

void SecCodeRelease(SecCodeRef code) {
  delete code;
}

void SecRequirementRelease(SecRequirementRef requirement) {
  delete requirement;
}

const char* VqSecStatusDescription(OSStatus status) {
  switch (status) {
    case vqSecSuccess:
      return "valid";
    case vqSecParam:
      return "invalid argument";
    case vqSecCSInvalidFlags:
      return "invalid flags";
    case vqSecCSStaticCodeNotFound:
      return "no code at this path";
    case vqSecCSNoSuchCode:
      return "no such process";
    case vqSecCSGuestInvalid:
      return "the process changed during the check or cannot be read";
    case vqSecCSUnsigned:
      return "code object is not signed at all";
    case vqSecCSSignatureFailed:
      return "invalid signature (code or signature have been modified)";
    case vqSecCSSignatureNotVerifiable:
      return "the signature does not chain to a code-signing anchor";
    case vqSecCSResourcesNotSealed:
      return "the bundle holds files its signature does not seal";
    case vqSecCSBadResource:
      return "a sealed resource is missing or invalid";
    case vqSecCSReqSyntax:
      return "requirement syntax error";
    case vqSecCSReqFailed:
      return "the code does not satisfy the requirement";
    case vqSecCSAnchorsUnusable:
      return "the code-signing anchors file is unusable";
    default:
      return "unknown status";
  }
}

}  // extern "C"
