// The service's check of an extension bundle's code signature, through the code-signing library
// loaded at run time from the path fixed when it was built.
#pragma once

#include <memory>
#include <string>

#include "extension_store.h"

namespace platform::service {

// Nothing (with the reason) when the library cannot be loaded.
std::unique_ptr<BundleVerifier> makeSignatureVerifier(std::string& whyNot);

// Refuses every bundle with the given reason: what the service uses when the library is missing.
std::unique_ptr<BundleVerifier> makeRefusingVerifier(std::string reason);

}  // namespace platform::service
