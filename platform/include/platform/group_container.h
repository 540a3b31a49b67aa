// The application group's shared container: a directory that the extension and the desktop
// application both reach. The environment variable VANTORQ_GROUP_CONTAINER names it; otherwise
// it is <groupContainerRoot>/<group identifier> from the product settings. The directory is
// created when missing. When it cannot be created or is not a writable directory, the group has
// no container.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

std::optional<std::filesystem::path> groupContainerPath(std::string_view groupIdentifier);

}  // namespace platform
