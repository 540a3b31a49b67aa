#include "extension_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "platform/vpn_errors.h"

namespace platform::service {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kMaxBundleBytes = 512u * 1024 * 1024;
constexpr std::size_t kMaxBundleFiles = 1000;
constexpr std::uintmax_t kMaxManifestBytes = 64 * 1024;

bool safeIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255 || identifier[0] == '.') return false;
  for (char c : identifier) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
      return false;
    }
  }
  return identifier.find("..") == std::string::npos;
}

std::string randomName() {
  std::random_device device;
  std::ostringstream name;
  name << std::hex << device() << device();
  return name.str();
}

std::optional<std::string> copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return "cannot open " + from.string();
  struct stat status {};
  if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(in);
    return from.string() + " is not a regular file";
  }
  // Executable bits are kept so the extension can run; nothing is writable but by the service.
  mode_t mode = (status.st_mode & 0111) ? 0755 : 0644;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return "cannot create " + to.string();
  }
  ::fchmod(out, mode);
  char buffer[64 * 1024];
  std::optional<std::string> failure;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "cannot read " + from.string();
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = "cannot write " + to.string();
        break;
      }
      done += w;
    }
    if (failure) break;
  }
  if (!failure && ::fsync(out) != 0) failure = "cannot sync " + to.string();
  ::close(in);
  ::close(out);
  return failure;
}

}  // namespace

std::optional<BundleInfo> readBundleManifest(const fs::path& bundle, std::string& whyNot) {
  std::error_code error;
  fs::path manifest = bundle / "manifest.json";
  auto status = fs::symlink_status(manifest, error);
  if (error || !fs::is_regular_file(status)) {
    whyNot = "the bundle has no manifest.json";
    return std::nullopt;
  }
  if (fs::file_size(manifest, error) > kMaxManifestBytes || error) {
    whyNot = "the bundle's manifest is too large";
    return std::nullopt;
  }
  std::ifstream input(manifest, std::ios::binary);
  std::stringstream text;
  text << input.rdbuf();
  auto document = nlohmann::json::parse(text.str(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    whyNot = "the bundle's manifest is not a JSON object";
    return std::nullopt;
  }
  BundleInfo info;
  for (auto [key, field] : {std::pair{"identifier", &info.bundleIdentifier},
                            {"version", &info.bundleVersion},
                            {"shortVersion", &info.shortVersion},
                            {"executable", &info.executable}}) {
    auto member = document.find(key);
    if (member == document.end() || !member->is_string() ||
        member->get_ref<const std::string&>().empty()) {
      whyNot = std::string("the bundle's manifest has no ") + key;
      return std::nullopt;
    }
    *field = member->get<std::string>();
  }
  if (info.executable.find('/') != std::string::npos || info.executable == "." ||
      info.executable == "..") {
    whyNot = "the bundle's executable name is not a plain file name";
    return std::nullopt;
  }
  return info;
}

ExtensionStore::ExtensionStore(fs::path directory) : root_(std::move(directory)) {
  std::error_code error;
  fs::create_directories(root_, error);
}

fs::path ExtensionStore::currentPath(const std::string& bundleIdentifier) const {
  return root_ / bundleIdentifier / "current";
}

std::optional<BundleInfo> ExtensionStore::installed(const std::string& bundleIdentifier) const {
  if (!safeIdentifier(bundleIdentifier)) return std::nullopt;
  std::string ignored;
  return readBundleManifest(currentPath(bundleIdentifier), ignored);
}

std::optional<BundleInfo> ExtensionStore::staged(const std::string& bundleIdentifier) const {
  if (!safeIdentifier(bundleIdentifier)) return std::nullopt;
  std::string ignored;
  return readBundleManifest(root_ / bundleIdentifier / "staged", ignored);
}

std::vector<std::string> ExtensionStore::bundleIdentifiers() const {
  std::vector<std::string> identifiers;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root_, error)) {
    if (installed(entry.path().filename().string())) {
      identifiers.push_back(entry.path().filename().string());
    }
  }
  return identifiers;
}

std::optional<fs::path> ExtensionStore::copyAndVerify(const fs::path& source,
                                                      const std::string& bundleIdentifier,
                                                      BundleVerifier& verifier, Error& failure) {
  if (!safeIdentifier(bundleIdentifier)) {
    failure = systemExtensionError(SystemExtensionErrorCode::extensionMissingIdentifier,
                                   "The extension's identifier is not valid");
    return std::nullopt;
  }
  std::error_code error;
  if (!source.is_absolute() || !fs::is_directory(fs::symlink_status(source, error))) {
    failure = systemExtensionError(SystemExtensionErrorCode::extensionNotFound,
                                   "The extension bundle was not found",
                                   source.string() + " is not a directory");
    return std::nullopt;
  }
  fs::path versions = root_ / bundleIdentifier / "versions";
  fs::create_directories(versions, error);
  fs::path target = versions / randomName();
  if (!fs::create_directory(target, error) || error) {
    failure = systemExtensionError(SystemExtensionErrorCode::unknown,
                                   "The extension could not be copied", error.message());
    return std::nullopt;
  }
  ::chmod(target.c_str(), 0755);
  auto fail = [&](SystemExtensionErrorCode code, std::string description, std::string reason) {
    failure = systemExtensionError(code, std::move(description), std::move(reason));
    fs::remove_all(target, error);
    return std::nullopt;
  };
  std::uintmax_t total = 0;
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(source, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    auto status = it->symlink_status(error);
    fs::path relative = fs::relative(it->path(), source, error);
    if (error) break;
    if (fs::is_directory(status)) {
      fs::create_directory(target / relative, error);
      ::chmod((target / relative).c_str(), 0755);
      continue;
    }
    if (!fs::is_regular_file(status)) {
      return fail(SystemExtensionErrorCode::validationFailed,
                  "The extension bundle holds something other than files",
                  relative.string() + " is not a regular file");
    }
    total += it->file_size(error);
    if (++files > kMaxBundleFiles || total > kMaxBundleBytes) {
      return fail(SystemExtensionErrorCode::validationFailed, "The extension bundle is too large",
                  "more than the platform installs");
    }
    if (auto copyFailure = copyFile(it->path(), target / relative)) {
      return fail(SystemExtensionErrorCode::unknown, "The extension could not be copied",
                  *copyFailure);
    }
  }
  if (error) {
    return fail(SystemExtensionErrorCode::unknown, "The extension could not be copied",
                error.message());
  }
  std::string whyNot;
  auto info = readBundleManifest(target, whyNot);
  if (!info) {
    return fail(SystemExtensionErrorCode::validationFailed, "The extension bundle is not valid",
                whyNot);
  }
  if (info->bundleIdentifier != bundleIdentifier) {
    return fail(SystemExtensionErrorCode::validationFailed,
                "The extension bundle does not match its manifest",
                "the manifest names " + info->bundleIdentifier);
  }
  if (auto signatureFailure = verifier.verify(target, bundleIdentifier)) {
    failure = *signatureFailure;
    fs::remove_all(target, error);
    return std::nullopt;
  }
  pending_.insert(target);
  return target;
}

std::optional<Error> ExtensionStore::install(const std::string& bundleIdentifier,
                                             const fs::path& version, bool stage) {
  fs::path link = root_ / bundleIdentifier / (stage ? "staged" : "current");
  fs::path temporary = link.string() + ".new";
  std::error_code error;
  fs::remove(temporary, error);
  fs::create_symlink(fs::path("versions") / version.filename(), temporary, error);
  if (!error) fs::rename(temporary, link, error);
  if (error) {
    return systemExtensionError(SystemExtensionErrorCode::unknown,
                                "The extension could not be installed", error.message());
  }
  pending_.erase(version);
  if (!stage) fs::remove(root_ / bundleIdentifier / "staged", error);
  collectGarbage(bundleIdentifier);
  return std::nullopt;
}

void ExtensionStore::promoteStaged(const std::string& bundleIdentifier) {
  if (!safeIdentifier(bundleIdentifier)) return;
  std::error_code error;
  fs::path staged = root_ / bundleIdentifier / "staged";
  if (!fs::is_symlink(fs::symlink_status(staged, error))) return;
  fs::rename(staged, currentPath(bundleIdentifier), error);
  collectGarbage(bundleIdentifier);
}

void ExtensionStore::discard(const fs::path& version) {
  pending_.erase(version);
  std::error_code error;
  fs::remove_all(version, error);
}

void ExtensionStore::collectGarbage(const std::string& bundleIdentifier) {
  std::error_code error;
  fs::path directory = root_ / bundleIdentifier;
  std::set<std::string> used;
  for (const char* name : {"current", "staged"}) {
    auto target = fs::read_symlink(directory / name, error);
    if (!error) used.insert(target.filename().string());
  }
  for (const auto& entry : fs::directory_iterator(directory / "versions", error)) {
    if (!used.contains(entry.path().filename().string()) && !pending_.contains(entry.path())) {
      fs::remove_all(entry.path(), error);
    }
  }
}

}  // namespace platform::service
