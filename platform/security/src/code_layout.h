// Where a signature lives and what it signs; shared by the signer and the verifier.
//
// A program file PATH is signed by PATH.sig beside it. A bundle is a directory holding
// manifest.json (which names the bundle's identifier and its executable), the executable,
// _CodeSignature/signature.cms and any other files (its resources). Either signature file is a
// DER CMS SignedData whose signed content is a code directory: the identifier, the executable's
// SHA-256 and, for a bundle only, the manifest's SHA-256 and the SHA-256 of every resource, as
// fixed text lines. A bundle is sealed whole: a resource added, changed or removed breaks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorq::security {

inline constexpr std::string_view kProgramSignatureSuffix = ".sig";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kSignatureDirectoryName = "_CodeSignature";
inline constexpr std::string_view kSignatureFileName = "signature.cms";

// Bounds on the small files; anything larger is not ours.
inline constexpr std::size_t kMaxSignatureBytes = 1 << 20;
inline constexpr std::size_t kMaxManifestBytes = 256 << 10;

// Bounds on a bundle, the same for the signer and the verifier so that whatever is signed can be
// checked; the walk stops as soon as one is passed. Files and bytes count the manifest and the
// executable but not _CodeSignature/signature.cms, and folders do not count _CodeSignature: the
// signer walks before they exist.
inline constexpr std::size_t kMaxBundleFiles = 1000;    // regular files
inline constexpr std::size_t kMaxBundleFolders = 1000;  // folders below the bundle's own
inline constexpr std::size_t kMaxBundleDepth = 16;      // components in a path in the bundle
inline constexpr std::uint64_t kMaxBundleBytes = std::uint64_t{512} << 20;  // sizes added up
// The longest resource path: short enough that the code directory of the largest bundle stays
// well under kMaxSignatureBytes.
inline constexpr std::size_t kMaxResourcePathBytes = 512;

// A signing identifier: 1 to 255 of letters, digits, '.', '-', '_'.
bool isValidIdentifier(std::string_view identifier);

// A path inside a bundle, relative to it: 1 to kMaxResourcePathBytes bytes of '/'-separated
// components, at most kMaxBundleDepth of them, each non-empty, not "." or "..", without control
// characters (NUL and newline among them).
bool isValidResourcePath(std::string_view path);

// A bundle file other than the manifest, the executable and the signature.
struct SealedResource {
  std::string path;    // isValidResourcePath, and not under _CodeSignature/ nor manifest.json
  std::string sha256;  // 64 lowercase hex digits

  bool operator==(const SealedResource&) const = default;
};

// The text, one line each after the version line:
//   identifier ID
//   executable-sha256 HEX
//   manifest-sha256 HEX               bundles only
//   resource-sha256 HEX PATH          bundles only, one per resource, in ascending byte order
//                                     of PATH, each PATH once; none when the bundle has none
struct CodeDirectory {
  std::string identifier;
  std::string executableSha256;               // 64 lowercase hex digits
  std::optional<std::string> manifestSha256;  // bundles only
  std::vector<SealedResource> resources;      // bundles only; at most kMaxBundleFiles
};

std::string encodeCodeDirectory(const CodeDirectory& directory);
// nullopt unless the text is exactly what encodeCodeDirectory writes for some valid directory.
std::optional<CodeDirectory> decodeCodeDirectory(std::string_view text);

// Why a bundle cannot be sealed or does not match its seal.
enum class BundleFault {
  none,
  unsealedFile,      // a regular file the seal given to walkBundle does not list
  unsupportedEntry,  // anything other than a folder or regular file: a symbolic link, a FIFO...
  signatureFolder,   // _CodeSignature is not a folder holding signature.cms alone
  overBounds,        // more files or folders, deeper paths or more bytes than the bounds above
  unreadable,        // an entry could not be opened or read, or changed while it was read
};

struct BundleWalk {
  BundleFault fault = BundleFault::none;
  std::string where;                      // the path of the entry at fault, relative to the bundle
  std::vector<SealedResource> resources;  // sorted as in a code directory
};

// Walks the bundle whose folder is open at `bundle` without following any symbolic link, never
// opening anything but folders and regular files, and hashes every resource: every regular file
// but manifest.json, `executable` and _CodeSignature/signature.cms. With `sealed` (sorted), a
// file it does not list ends the walk as unsealedFile, before it is read.
BundleWalk walkBundle(int bundle, std::string_view executable,
                      const std::vector<SealedResource>* sealed = nullptr);

struct Manifest {
  std::string identifier;
  std::string executable;  // a plain file name inside the bundle
  std::optional<std::string> version;
  std::optional<std::string> shortVersion;
};

// nullopt unless the text is a JSON object (nesting at most 16 deep) with a valid "identifier",
// an "executable" that is a plain file name, and, when present, string "version" and
// "shortVersion". Other members are the bundle's own business.
std::optional<Manifest> parseManifest(std::string_view text);

std::string sha256Hex(std::string_view bytes);
// The SHA-256 of everything a descriptor reads from offset 0 (pread, so its offset is kept);
// nullopt on a read error or when it reads more than `limit` bytes.
std::optional<std::string> sha256HexOfDescriptor(int fd, std::uint64_t limit = UINT64_MAX);

// Reads a whole regular file of at most `limit` bytes, opened without following a final
// symbolic link. nullopt with errno set: ENOENT when absent, EFBIG when larger, EINVAL when not a
// regular file.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

}  // namespace vantorq::security
