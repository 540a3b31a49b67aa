#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"

namespace vantorq_config_tool {

std::optional<std::string> readAll(const std::string& pathOrDash) {
  std::stringstream contents;
  if (pathOrDash == "-") {
    contents << std::cin.rdbuf();
    if (std::cin.bad()) return std::nullopt;
  } else {
    std::ifstream file(pathOrDash, std::ios::binary);
    if (!file) return std::nullopt;
    contents << file.rdbuf();
    if (file.bad()) return std::nullopt;
  }
  return contents.str();
}

std::optional<std::string> linkArgument(const std::string& argument) {
  if (argument != "-") return argument;
  auto text = readAll("-");
  if (!text) return std::nullopt;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!text->empty() && text->back() == '\r') text->pop_back();
  return text;
}

}  // namespace vantorq_config_tool
