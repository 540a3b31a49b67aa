// Where a signature lives and what it signs; shared by the signer and the verifier.
//
// A program file PATH is signed by PATH.sig beside it. A bundle is a directory holding
// manifest.json (which names the bundle's identifier and its executable), the executable and
// _CodeSignature/signature.cms. Either signature file is a DER CMS SignedData whose signed
// content is a code directory: the identifier, the executable's SHA-256 and, for a bundle only,
// the manifest's SHA-256, as fixed text lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantorq::security {

inline constexpr std::string_view kProgramSignatureSuffix = ".sig";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kSignatureDirectoryName = "_CodeSignature";
inline constexpr std::string_view kSignatureFileName = "signature.cms";

// Bounds on the small files; anything larger is not ours.
inline constexpr std::size_t kMaxSignatureBytes = 1 << 20;
inline constexpr std::size_t kMaxManifestBytes = 256 << 10;

// A signing identifier: 1 to 255 of letters, digits, '.', '-', '_'.
bool isValidIdentifier(std::string_view identifier);

struct CodeDirectory {
  std::string identifier;
  std::string executableSha256;               // 64 lowercase hex digits
  std::optional<std::string> manifestSha256;  // bundles only
};

std::string encodeCodeDirectory(const CodeDirectory& directory);
// nullopt unless the text is exactly what encodeCodeDirectory writes for some valid directory.
std::optional<CodeDirectory> decodeCodeDirectory(std::string_view text);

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
// nullopt on a read error.
std::optional<std::string> sha256HexOfDescriptor(int fd);

// Reads a whole regular file of at most `limit` bytes, opened without following a final
// symbolic link. nullopt with errno set: ENOENT when absent, EFBIG when larger, EINVAL when not a
// regular file.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

}  // namespace vantorq::security
