// Makes sure the tool works only for the desktop application: the parent process must run code
// signed by the product's team, as the platform's code-signing library judges it. The library is
// loaded at run time; where from is fixed when the tool is built.
#pragma once

#include <optional>
#include <string>

namespace vpnctl {

// None when the parent is accepted; otherwise the reason it is not.
std::optional<std::string> verifyCaller(const std::string& securityLibraryPath,
                                        const std::string& teamIdentifier);

}  // namespace vpnctl
