#include "platform/group_container.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/product_settings.h"

namespace platform {

std::optional<std::filesystem::path> groupContainerPath(std::string_view groupIdentifier) {
  namespace fs = std::filesystem;
  fs::path path;
  if (const char* overridden = std::getenv("VANTORQ_GROUP_CONTAINER");
      overridden != nullptr && *overridden != '\0') {
    path = overridden;
  } else {
    if (groupIdentifier.empty() || groupIdentifier.find('/') != std::string_view::npos ||
        groupIdentifier == "." || groupIdentifier == "..") {
      return std::nullopt;
    }
    path = fs::path(productSettings().groupContainerRoot) / std::string(groupIdentifier);
  }
  std::error_code error;
  fs::create_directories(path, error);
  if (!fs::is_directory(path, error)) return std::nullopt;
  if (::access(path.c_str(), W_OK | X_OK) != 0) return std::nullopt;
  return path;
}

}  // namespace platform
