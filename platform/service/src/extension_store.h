// The installed system extensions: one directory per bundle identifier under the state directory,
// holding the verified copy that sessions launch, and a staged copy waiting for the running
// tunnel to end.
//
//   extensions/<bundle id>/current -> versions/<name>   (a symbolic link, swapped atomically)
//   extensions/<bundle id>/staged  -> versions/<name>   (only while a replacement waits)
//   extensions/.incoming/<name>                        (bundles being read; only root may enter)
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::service {

struct BundleInfo {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string shortVersion;
  std::string executable;     // file name inside the bundle
  std::string providerClass;  // what a system extension registers; empty for other bundles
};

// Whether a text may name a bundle: letters, digits, '.', '-' and '_', not starting with '.'.
bool isValidBundleIdentifier(const std::string& identifier);

// Reads a bundle's manifest.json; an error names what is wrong.
std::optional<BundleInfo> readBundleManifest(const std::filesystem::path& bundle,
                                             std::string& whyNot);

// Checks a bundle's code signature for the given identifier and the product's team. The default
// loads the code-signing library; tests of the service use the same one.
class BundleVerifier {
 public:
  virtual ~BundleVerifier() = default;
  virtual std::optional<Error> verify(const std::filesystem::path& bundle,
                                      const std::string& bundleIdentifier) = 0;
};

class ExtensionStore {
 public:
  explicit ExtensionStore(std::filesystem::path directory);

  std::optional<BundleInfo> installed(const std::string& bundleIdentifier) const;
  std::optional<BundleInfo> staged(const std::string& bundleIdentifier) const;
  std::filesystem::path currentPath(const std::string& bundleIdentifier) const;

  // A new, unused path inside the folder for bundles being read, which only root may enter.
  std::filesystem::path incomingPath() const;

  // A checked copy: its version directory and what its manifest says.
  struct Adopted {
    std::filesystem::path version;
    BundleInfo info;
  };

  // Checks a copy read into incomingPath() (a system extension with this identifier, signed over
  // every file) and moves it into a new version directory, so that what is installed is exactly
  // what was checked. On failure the copy is removed.
  std::optional<Adopted> adopt(const std::filesystem::path& copy,
                               const std::string& bundleIdentifier, BundleVerifier& verifier,
                               Error& failure);

  // Makes a copied version the current one (or the staged one) atomically, and removes versions
  // no link names any more.
  std::optional<Error> install(const std::string& bundleIdentifier,
                               const std::filesystem::path& version, bool stage);
  // Makes the staged version current, if there is one.
  void promoteStaged(const std::string& bundleIdentifier);

  // Removes a copied version that will not be installed (a denied or cancelled request).
  void discard(const std::filesystem::path& version);

  std::vector<std::string> bundleIdentifiers() const;

 private:
  void collectGarbage(const std::string& bundleIdentifier);

  const std::filesystem::path root_;
  const std::filesystem::path incoming_;
  // Copied versions waiting for a decision; garbage collection leaves them alone.
  std::set<std::filesystem::path> pending_;
};

}  // namespace platform::service
