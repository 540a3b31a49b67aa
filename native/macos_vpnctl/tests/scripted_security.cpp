// A stand-in for the code-signing library, for the caller check's outcomes the real library
// gives only when it is broken or raced: VPNCTL_SCRIPTED_SECURITY says which.
//   bad-requirement: the parent requirement does not compile (vqSecCSReqSyntax);
//   parent-changes:  the parent passes, but is killed during the check, so that the tool
//                    finds another parent afterwards.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vantorq/security.h"

struct VqSecCode {};
struct VqSecRequirement {};

namespace {

bool scripted(const char* behaviour) {
  const char* value = std::getenv("VPNCTL_SCRIPTED_SECURITY");
  return value && std::strcmp(value, behaviour) == 0;
}

VqSecCode code;
VqSecRequirement requirement;

}  // namespace

extern "C" {

const char* const kSecGuestAttributePid = "pid";

OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef, const SecGuestAttribute*, size_t, uint32_t,
                                        SecCodeRef* guest) {
  *guest = &code;
  return vqSecSuccess;
}

OSStatus SecRequirementCreateWithString(const char*, uint32_t, SecRequirementRef* compiled) {
  if (scripted("bad-requirement")) return vqSecCSReqSyntax;
  *compiled = &requirement;
  return vqSecSuccess;
}

OSStatus SecCodeCheckValidity(SecCodeRef, uint32_t, SecRequirementRef) {
  if (scripted("parent-changes")) {
    const pid_t parent = ::getppid();
    ::kill(parent, SIGKILL);
    // Handed to a new parent once the old one is gone: a bounded wait, then the check goes on.
    for (int i = 0; i < 100000 && ::getppid() == parent; ++i) ::usleep(1000);
  }
  return vqSecSuccess;
}

void SecCodeRelease(SecCodeRef) {}
void SecRequirementRelease(SecRequirementRef) {}
}
