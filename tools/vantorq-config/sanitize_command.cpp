#include <filesystem>
#include <iostream>

#include "HostXrayConfigPolicy.h"
#include "commands.h"

namespace vantorq_config_tool {

int sanitizeCommand(const Arguments& arguments) {
  if (arguments.size() != 1) return usageError();
  const std::string& source = arguments[0];
  std::error_code error;
  // A directory opens as a stream that reads nothing; say so rather than police an empty text.
  if (source != "-" && std::filesystem::is_directory(source, error)) {
    std::cerr << "cannot read " << source << ": is a directory\n";
    return 1;
  }
  auto config = readAll(source);
  if (!config) {
    std::cerr << "cannot read " << (source == "-" ? "standard input" : source) << '\n';
    return 1;
  }
  const auto result = HostXrayConfigPolicy::sanitize(*config);
  if (!result) {
    std::cerr << result.rejection().description() << '\n';
    return 1;
  }
  std::cout << result.text() << '\n';
  return 0;
}

}  // namespace vantorq_config_tool
