#include "tool_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "VlessConfigConverter.h"
#include "base/outbound.h"

namespace vantorq_tools {

const char* const kVersion = VANTORQ_VERSION;

std::string inputName(const std::string& pathOrDash) {
  return pathOrDash == "-" ? "standard input" : pathOrDash;
}

ReadOutcome readInput(const std::string& pathOrDash, std::size_t limit) {
  int fd = STDIN_FILENO;
  if (pathOrDash != "-") {
    fd = ::open(pathOrDash.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, std::strerror(errno)};
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) return {std::nullopt, "is a directory"};
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, std::strerror(errno)};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // Stops at the limit, so that /dev/zero or a runaway pipe is refused rather than buffered.
    if (text.size() > limit) {
      return {std::nullopt, "is larger than " + std::to_string(limit) + " bytes"};
    }
  }
  return {std::move(text), {}};
}

LinkOutcome readLink(const std::string& argument) {
  std::string text = argument;
  if (argument == "-") {
    auto read = readInput("-", 1024 * 1024);
    if (!read.text) return {std::nullopt, "cannot read standard input: " + read.failure};
    text = std::move(*read.text);
  }
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  text = text.substr(begin, end - begin);
  if (text.empty()) return {std::nullopt, "one link expected, got none"};
  if (text.find_first_of("\r\n") != std::string::npos) {
    return {std::nullopt, "one link expected, got several lines"};
  }
  return {std::move(text), {}};
}

std::optional<XrayConfigBuilder::ListenAddress> parseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  int port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (error != std::errc() || end != portText.data() + portText.size() || portText.empty() ||
      port < 1 || port > 65535) {
    return std::nullopt;
  }
  bool v6 = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    v6 = true;
  }
  unsigned char bytes[16];
  const std::string hostText(host);
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, hostText.c_str(), bytes) != 1) return std::nullopt;
  return XrayConfigBuilder::ListenAddress{hostText, port};
}

std::optional<std::string> userIdRefusal(std::string_view link) {
  const auto parsed = VlessConfigConverter::parseVlessURI(link);
  if (!parsed || engine::parseUuid(parsed->uuid)) return std::nullopt;
  // The engine's own words for the same refusal.
  return "id \"" + parsed->uuid + "\" is not a valid user id";
}

BuiltDocument buildDocument(std::string_view link, XrayConfigBuilder::BuildMode mode,
                            bool explain) {
  if (auto failure = XrayConfigBuilder::validationError(link)) {
    std::string text = *failure;
    const std::string rule = VlessConfigConverter::parseFailureReason(link);
    if (explain && !rule.empty()) text += "\n" + rule;
    return {std::nullopt, text};
  }
  if (auto refusal = userIdRefusal(link)) return {std::nullopt, *refusal};
  auto document = XrayConfigBuilder::build(link, mode);
  if (!document) return {std::nullopt, XrayConfigBuilder::buildFailureText(link)};
  return {std::move(*document), {}};
}

}  // namespace vantorq_tools
