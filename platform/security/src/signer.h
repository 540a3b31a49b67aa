// Writes signatures in the layout of code_layout.h. Used by vantorq-codesign and the tests; the
// verification library does not contain it.
#pragma once

#include <optional>
#include <string>

#include "openssl_handles.h"

namespace vantorq::security {

struct SigningIdentity {
  UniqueKey key;
  UniqueCert certificate;
  UniqueCertStack chain;  // the intermediates carried in the signature; may be empty
};

// Reads the private key and certificate from one PEM file and any further certificates (the
// identity file's own after the first, then those of chainPath when given). nullopt with a
// message in `error`.
std::optional<SigningIdentity> loadSigningIdentity(const std::string& identityPath,
                                                   const std::optional<std::string>& chainPath,
                                                   std::string& error);

// Signs a program file (writes PATH.sig) or a bundle directory (its manifest must carry the same
// identifier; writes _CodeSignature/signature.cms). A bundle is sealed whole: every regular file
// in it is listed in the code directory. A bundle holding a symbolic link, a FIFO, a device, a
// socket, anything in _CodeSignature but signature.cms, or more than code_layout.h's bounds is
// refused. The signature file is replaced atomically.
bool signCode(const SigningIdentity& identity, const std::string& identifier,
              const std::string& path, std::string& error);

}  // namespace vantorq::security
