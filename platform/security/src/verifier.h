// Checks a signature against the anchors and the code it claims to sign.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "openssl_handles.h"
#include "requirement.h"
#include "vantorq/security.h"

namespace vantorq::security {

// What a valid signature says; the chain runs from the leaf to the anchor.
struct VerifiedSignature {
  std::string identifier;
  UniqueCertStack chain;
  std::optional<std::string> teamIdentifier;
  std::optional<std::string> version;
  std::optional<std::string> shortVersion;
  std::string path;  // the program file or bundle directory
  bool bundle = false;

  SignatureFacts facts() const;
};

// The trust store from the anchors file at `anchorsPath`: vqSecCSAnchorsUnusable unless it is a
// regular file owned by root, not writable by group or others, in a directory of the same kind,
// holding at least one PEM certificate and nothing else.
OSStatus loadAnchors(const std::string& anchorsPath, UniqueStore& store);

// The code at a path, as SecStaticCodeCreateWithPath sees it: a program file or bundle directory.
OSStatus verifyStaticCode(const std::string& path, VerifiedSignature& out);

// A running process's code. The program file is the descriptor opened from /proc/PID/exe; its
// path (from the same link) says where the signature is.
struct ProcessCode {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  int executable = -1;  // owned
  dev_t device = 0;
  ino_t inode = 0;
};

OSStatus openProcessCode(pid_t pid, ProcessCode& out);
OSStatus verifyProcessCode(const ProcessCode& code, VerifiedSignature& out);

}  // namespace vantorq::security
