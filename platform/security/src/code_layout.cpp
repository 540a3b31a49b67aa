#include "code_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace vantorq::security {
namespace {

constexpr std::string_view kCodeDirectoryHeader = "vantorq-code-directory 1\n";
constexpr std::string_view kIdentifierKey = "identifier ";
constexpr std::string_view kExecutableKey = "executable-sha256 ";
constexpr std::string_view kManifestKey = "manifest-sha256 ";
constexpr std::string_view kResourceKey = "resource-sha256 ";
constexpr int kMaxManifestDepth = 16;
// Every entry of a bundle is opened without following a symbolic link, and without waiting on a
// FIFO or device that might slip in between the type check and the open.
constexpr int kOpenEntryFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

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

// The paths the code directory names by its own lines, or that only the signature may take.
bool isReservedResourcePath(std::string_view path) {
  return path == kManifestName || path == kSignatureDirectoryName ||
         (path.size() > kSignatureDirectoryName.size() &&
          path.substr(0, kSignatureDirectoryName.size()) == kSignatureDirectoryName &&
          path[kSignatureDirectoryName.size()] == '/');
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Walks one folder after another, depth first; stops at the first fault.
class BundleWalker {
 public:
  BundleWalker(std::string_view executable, const std::vector<SealedResource>* sealed)
      : executable_(executable), sealed_(sealed) {}

  BundleWalk run(int bundle) {
    const int own = ::openat(bundle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (own < 0) {
      fail(BundleFault::unreadable, ".");
    } else if (walkFolder(own, "", 0)) {
      std::sort(result_.resources.begin(), result_.resources.end(),
                [](const SealedResource& a, const SealedResource& b) { return a.path < b.path; });
    }
    if (result_.fault != BundleFault::none) result_.resources.clear();
    return std::move(result_);
  }

 private:
  bool fail(BundleFault fault, std::string where) {
    result_.fault = fault;
    result_.where = std::move(where);
    return false;
  }

  bool isSealed(std::string_view path) const {
    const auto found = std::lower_bound(
        sealed_->begin(), sealed_->end(), path,
        [](const SealedResource& resource, std::string_view key) { return resource.path < key; });
    return found != sealed_->end() && found->path == path;
  }

  // Takes `fd`, the folder at `prefix` ("" for the bundle itself), `depth` components deep.
  bool walkFolder(int fd, const std::string& prefix, std::size_t depth) {
    DIR* const folder = ::fdopendir(fd);
    if (folder == nullptr) {
      ::close(fd);
      return fail(BundleFault::unreadable, prefix);
    }
    bool ok = true;
    while (ok) {
      errno = 0;
      const dirent* const entry = ::readdir(folder);
      if (entry == nullptr) {
        if (errno != 0) ok = fail(BundleFault::unreadable, prefix);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ok = visit(::dirfd(folder), name, prefix, depth + 1);
    }
    ::closedir(folder);
    return ok;
  }

  bool visit(int parent, std::string_view name, const std::string& prefix, std::size_t depth) {
    const std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    if (depth > kMaxBundleDepth || path.size() > kMaxResourcePathBytes) {
      return fail(BundleFault::overBounds, path);
    }
    const std::string nameText(name);
    struct stat status {};
    if (::fstatat(parent, nameText.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(BundleFault::unreadable, path);
    }
    const bool inSignatureFolder = prefix == kSignatureDirectoryName;
    if (inSignatureFolder && (name != kSignatureFileName || !S_ISREG(status.st_mode))) {
      return fail(BundleFault::signatureFolder, path);
    }
    const bool isSignatureFolder = prefix.empty() && name == kSignatureDirectoryName;
    if (isSignatureFolder && !S_ISDIR(status.st_mode)) {
      return fail(BundleFault::signatureFolder, path);
    }
    // A name a code directory line cannot carry.
    if (hasControlCharacter(name)) return fail(BundleFault::unsupportedEntry, path);

    if (S_ISDIR(status.st_mode)) {
      // The signature's folder is not counted: the signer walks before it may exist.
      if (!isSignatureFolder && ++folders_ > kMaxBundleFolders) {
        return fail(BundleFault::overBounds, path);
      }
      const int fd = ::openat(parent, nameText.c_str(), kOpenEntryFlags | O_DIRECTORY);
      if (fd < 0) return fail(BundleFault::unreadable, path);
      if (!sameEntry(fd, status)) {
        ::close(fd);
        return fail(BundleFault::unreadable, path);
      }
      return walkFolder(fd, path, depth);
    }
    if (!S_ISREG(status.st_mode)) return fail(BundleFault::unsupportedEntry, path);
    // Nor is the signature, for the same reason; kMaxSignatureBytes bounds it.
    if (inSignatureFolder) return true;

    const auto size = static_cast<std::uint64_t>(status.st_size);
    bytes_ += size;
    if (++files_ > kMaxBundleFiles || bytes_ > kMaxBundleBytes) {
      return fail(BundleFault::overBounds, path);
    }
    // The code directory's own lines cover these.
    if (prefix.empty() && (name == kManifestName || name == executable_)) return true;
    if (sealed_ != nullptr && !isSealed(path)) return fail(BundleFault::unsealedFile, path);
    const int fd = ::openat(parent, nameText.c_str(), kOpenEntryFlags);
    if (fd < 0) return fail(BundleFault::unreadable, path);
    // Hashed no further than the size counted against the bound.
    const auto digest = sameEntry(fd, status) ? sha256HexOfDescriptor(fd, size) : std::nullopt;
    ::close(fd);
    if (!digest) return fail(BundleFault::unreadable, path);
    result_.resources.push_back({path, *digest});
    return true;
  }

  // Is the opened descriptor still the entry that was looked at, not one swapped in since?
  static bool sameEntry(int fd, const struct stat& expected) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_dev == expected.st_dev &&
           status.st_ino == expected.st_ino &&
           (status.st_mode & S_IFMT) == (expected.st_mode & S_IFMT);
  }

  std::string_view executable_;
  const std::vector<SealedResource>* sealed_;
  BundleWalk result_;
  std::size_t files_ = 0;
  std::size_t folders_ = 0;
  std::uint64_t bytes_ = 0;
};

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
  for (const SealedResource& resource : directory.resources) {
    text.append(kResourceKey).append(resource.sha256).append(" ").append(resource.path);
    text.push_back('\n');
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
  // Resources, bundles only: each path once, in ascending byte order, so one text per bundle.
  while (directory.manifestSha256 && !text.empty()) {
    const auto line = takeLine(text, kResourceKey);
    if (!line || line->size() < 66 || (*line)[64] != ' ') return std::nullopt;
    const std::string_view digest = line->substr(0, 64);
    const std::string_view path = line->substr(65);
    if (!isLowerHexDigest(digest) || !isValidResourcePath(path) || isReservedResourcePath(path) ||
        directory.resources.size() == kMaxBundleFiles ||
        (!directory.resources.empty() && !(directory.resources.back().path < path))) {
      return std::nullopt;
    }
    directory.resources.push_back({std::string(path), std::string(digest)});
  }
  if (!text.empty()) return std::nullopt;
  return directory;
}

bool isValidResourcePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxResourcePathBytes || hasControlCharacter(path)) {
    return false;
  }
  std::size_t components = 0;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == ".." ||
        ++components > kMaxBundleDepth) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

BundleWalk walkBundle(int bundle, std::string_view executable,
                      const std::vector<SealedResource>* sealed) {
  return BundleWalker(executable, sealed).run(bundle);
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

std::optional<std::string> sha256HexOfDescriptor(int fd, std::uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::array<char, 64 * 1024> buffer;
  std::uint64_t offset = 0;
  for (;;) {
    // One byte past the limit at most: enough to tell that there is more.
    const std::uint64_t left = limit - offset;
    const std::size_t want =
        left < buffer.size() ? static_cast<std::size_t>(left) + 1 : buffer.size();
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (static_cast<std::uint64_t>(got) > left) return std::nullopt;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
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
