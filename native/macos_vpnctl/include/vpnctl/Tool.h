// The control tool as a whole: check the caller, start the subcommand named by the first
// argument, then serve the main queue until a subcommand ends the process.
#pragma once

#include <string>

namespace vpnctl {

// Never returns: the process ends through Finish or, for watch, at the end of standard input.
// The code-signing library is loaded from `securityLibraryPath`.
[[noreturn]] void run(int argc, char** argv, const std::string& securityLibraryPath);

}  // namespace vpnctl
