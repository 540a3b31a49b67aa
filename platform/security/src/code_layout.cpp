#include "code_layout.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace vantorq::security {
namespace {

constexpr std::string_view kCodeDirectoryHeader = "vantorq-code-directory 1\n";
constexpr std::string_view kIdentifierKey = "identifier ";
constexpr std::string_view kExecutableKey = "executable-sha256 ";
constexpr std::string_view kManifestKey = "manifest-sha256 ";
constexpr int kMaxManifestDepth = 16;

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes "KEY VALUE\n" off the front of text; nullopt when the next line is not that key.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view key) {
  if (text.substr(0, key.size()) != key) return std::nullopt;
  const auto end = text.find('\n', key.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text.substr(key.size(), end - key.size());
  text.remove_prefix(end + 1);
  return value;
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0xf]);
  }
  return hex;
}

}  // namespace

bool isValidIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 255) return false;
  for (char c : identifier) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string encodeCodeDirectory(const CodeDirectory& directory) {
  std::string text(kCodeDirectoryHeader);
  text.append(kIdentifierKey).append(directory.identifier).push_back('\n');
  text.append(kExecutableKey).append(directory.executableSha256).push_back('\n');
  if (directory.manifestSha256) {
    text.append(kManifestKey).append(*directory.manifestSha256).push_back('\n');
  }
  return text;
}

std::optional<CodeDirectory> decodeCodeDirectory(std::string_view text) {
  if (text.substr(0, kCodeDirectoryHeader.size()) != kCodeDirectoryHeader) return std::nullopt;
  text.remove_prefix(kCodeDirectoryHeader.size());
  CodeDirectory directory;
  const auto identifier = takeLine(text, kIdentifierKey);
  if (!identifier || !isValidIdentifier(*identifier)) return std::nullopt;
  directory.identifier = *identifier;
  const auto executable = takeLine(text, kExecutableKey);
  if (!executable || !isLowerHexDigest(*executable)) return std::nullopt;
  directory.executableSha256 = *executable;
  if (!text.empty()) {
    const auto manifest = takeLine(text, kManifestKey);
    if (!manifest || !isLowerHexDigest(*manifest)) return std::nullopt;
    directory.manifestSha256 = std::string(*manifest);
  }
  if (!text.empty()) return std::nullopt;
  return directory;
}

std::optional<Manifest> parseManifest(std::string_view text) {
  using nlohmann::json;
  bool tooDeep = false;
  const json::parser_callback_t depthLimit = [&tooDeep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxManifestDepth) tooDeep = true;
    return !tooDeep;
  };
  const json document = json::parse(text.begin(), text.end(), depthLimit, false);
  if (tooDeep || !document.is_object()) return std::nullopt;
  auto text_member = [&document](const char* key) -> std::optional<std::string> {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  Manifest manifest;
  auto identifier = text_member("identifier");
  auto executable = text_member("executable");
  if (!identifier || !isValidIdentifier(*identifier)) return std::nullopt;
  // A plain name: the executable sits in the bundle itself, never elsewhere.
  if (!executable || !isValidIdentifier(*executable) || *executable == "." || *executable == ".." ||
      *executable == kManifestName || *executable == kSignatureDirectoryName) {
    return std::nullopt;
  }
  manifest.identifier = std::move(*identifier);
  manifest.executable = std::move(*executable);
  for (auto [key, field] : {std::pair{"version", &manifest.version},
                            std::pair{"shortVersion", &manifest.shortVersion}}) {
    if (!document.contains(key)) continue;
    *field = text_member(key);
    if (!*field || (*field)->size() > 255) return std::nullopt;
  }
  return manifest;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return toHex(digest, size);
}

std::optional<std::string> sha256HexOfDescriptor(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::array<char, 64 * 1024> buffer;
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return std::nullopt;
  return toHex(digest, size);
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) errno = EINVAL;
    return std::nullopt;
  }
  std::optional<std::string> content;
  struct stat status {};
  int failure = 0;
  if (::fstat(fd, &status) != 0) {
    failure = errno;
  } else if (!S_ISREG(status.st_mode)) {
    failure = EINVAL;
  } else if (static_cast<std::size_t>(status.st_size) > limit) {
    failure = EFBIG;
  } else {
    std::string bytes;
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = errno;
        break;
      }
      if (got == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
      // The file may grow after fstat; the bound holds for what is read.
      if (bytes.size() > limit) {
        failure = EFBIG;
        break;
      }
    }
    if (failure == 0) content = std::move(bytes);
  }
  ::close(fd);
  if (!content) errno = failure;
  return content;
}

}  // namespace vantorq::security
