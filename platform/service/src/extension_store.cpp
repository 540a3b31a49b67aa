#include "extension_store.h"

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "platform/vpn_errors.h"

namespace platform::service {
namespace fs = std::filesystem;
namespace {

constexpr std::uintmax_t kMaxManifestBytes = 64 * 1024;

std::string randomName() {
  std::random_device device;
  std::ostringstream name;
  name << std::hex << device() << device();
  return name.str();
}

}  // namespace

bool isValidBundleIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255 || identifier[0] == '.') return false;
  for (char c : identifier) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
      return false;
    }
  }
  return identifier.find("..") == std::string::npos;
}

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
  if (auto member = document.find("providerClass"); member != document.end()) {
    if (!member->is_string()) {
      whyNot = "the bundle's provider class is not a text";
      return std::nullopt;
    }
    info.providerClass = member->get<std::string>();
  }
  return info;
}

ExtensionStore::ExtensionStore(fs::path directory)
    : root_(std::move(directory)), incoming_(root_ / ".incoming") {
  std::error_code error;
  fs::create_directories(root_, error);
  // Whatever a run that died left half read goes; nobody else may look inside.
  fs::remove_all(incoming_, error);
  fs::create_directory(incoming_, error);
  ::chmod(incoming_.c_str(), 0700);
}

fs::path ExtensionStore::incomingPath() const {
  return incoming_ / randomName();
}

fs::path ExtensionStore::currentPath(const std::string& bundleIdentifier) const {
  return root_ / bundleIdentifier / "current";
}

std::optional<BundleInfo> ExtensionStore::installed(const std::string& bundleIdentifier) const {
  if (!isValidBundleIdentifier(bundleIdentifier)) return std::nullopt;
  std::string ignored;
  return readBundleManifest(currentPath(bundleIdentifier), ignored);
}

std::optional<BundleInfo> ExtensionStore::staged(const std::string& bundleIdentifier) const {
  if (!isValidBundleIdentifier(bundleIdentifier)) return std::nullopt;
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

std::optional<ExtensionStore::Adopted> ExtensionStore::adopt(const fs::path& copy,
                                                             const std::string& bundleIdentifier,
                                                             BundleVerifier& verifier,
                                                             Error& failure) {
  std::error_code error;
  auto fail = [&](Error why) {
    failure = std::move(why);
    fs::remove_all(copy, error);
    return std::nullopt;
  };
  if (!isValidBundleIdentifier(bundleIdentifier)) {
    return fail(systemExtensionError(SystemExtensionErrorCode::extensionMissingIdentifier,
                                     "The extension's identifier is not valid"));
  }
  std::string whyNot;
  auto info = readBundleManifest(copy, whyNot);
  if (!info) {
    return fail(systemExtensionError(SystemExtensionErrorCode::validationFailed,
                                     "The extension bundle is not valid", whyNot));
  }
  if (info->bundleIdentifier != bundleIdentifier) {
    return fail(systemExtensionError(SystemExtensionErrorCode::validationFailed,
                                     "The extension bundle does not match its manifest",
                                     "the manifest names " + info->bundleIdentifier));
  }
  // An application (the control tool's, say) is signed by the same team but is no extension.
  if (info->providerClass.empty()) {
    return fail(systemExtensionError(SystemExtensionErrorCode::validationFailed,
                                     "The bundle is not a system extension",
                                     "its manifest registers no provider class"));
  }
  if (auto signatureFailure = verifier.verify(copy, bundleIdentifier)) {
    return fail(*signatureFailure);
  }
  fs::path versions = root_ / bundleIdentifier / "versions";
  fs::create_directories(versions, error);
  fs::path version = versions / randomName();
  fs::rename(copy, version, error);
  if (error) {
    return fail(systemExtensionError(SystemExtensionErrorCode::unknown,
                                     "The extension could not be installed", error.message()));
  }
  // Checked and complete: the extension's own user may now reach it.
  ::chmod(version.c_str(), 0755);
  pending_.insert(version);
  return Adopted{version, std::move(*info)};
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
  if (!isValidBundleIdentifier(bundleIdentifier)) return;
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
