// Launching one tunnel extension process: the installed bundle's executable, run as the extension's
// own unprivileged user with a private socket to the service as descriptor 3, and nothing else
// inherited.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/channel.h"

namespace platform::service {

// Who the extension runs as; none keeps the service's own user (a service not run as root).
struct ExtensionUser {
  uid_t uid;
  gid_t gid;
};

struct LaunchedExtension {
  pid_t pid = -1;
  ipc::Descriptor pidfd;    // readable once the process has ended
  ipc::Descriptor channel;  // the service's end of the private socket
};

// The descriptor number the extension finds its channel on, named by VANTORQ_PLATFORM_CHANNEL_FD.
inline constexpr int kExtensionChannelDescriptor = 3;

// Starts the executable from an already opened descriptor, so what runs is what was opened.
// `environment` holds NAME=value entries. On failure returns nothing and sets `whyNot`.
std::optional<LaunchedExtension> launchExtension(const std::filesystem::path& executable,
                                                 const std::optional<ExtensionUser>& user,
                                                 const std::vector<std::string>& environment,
                                                 std::string& whyNot);

// How a reaped process ended, in words ("exited with status 3", "was killed by signal 9").
std::string describeWaitStatus(int status);

}  // namespace platform::service
