#include "signer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "code_layout.h"

namespace vantorq::security {
namespace {

std::string openSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool readCertificates(BIO* input, STACK_OF(X509) * into) {
  while (X509* certificate = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
    sk_X509_push(into, certificate);
  }
  // The loop ends at the end of the input, which OpenSSL reports as "no start line".
  const unsigned long last = ERR_peek_last_error();
  const bool atEnd = ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return last == 0 || atEnd;
}

std::optional<std::string> hashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> digest;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) digest = sha256HexOfDescriptor(fd);
  ::close(fd);
  return digest;
}

// Every file of the bundle besides the manifest, executable and signature, hashed; the bundle is
// refused when it holds what a verifier would refuse.
std::optional<std::vector<SealedResource>> sealResources(const std::string& bundlePath,
                                                         const std::string& executable,
                                                         std::string& error) {
  const int bundle = ::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (bundle < 0) {
    error = "cannot open " + bundlePath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  BundleWalk walk = walkBundle(bundle, executable);
  ::close(bundle);
  const std::string where = bundlePath + "/" + walk.where;
  switch (walk.fault) {
    case BundleFault::none:
      return std::move(walk.resources);
    case BundleFault::unsupportedEntry:
      // Bounds are checked first, so an invalid path here has a control character in a name.
      error = isValidResourcePath(walk.where)
                  ? where + " is not a folder or regular file: a bundle holds only those"
                  : where + ": a name with a control character cannot be sealed";
      break;
    case BundleFault::signatureFolder:
      error = where + ": " + std::string(kSignatureDirectoryName) + " may hold only " +
              std::string(kSignatureFileName);
      break;
    case BundleFault::overBounds:
      error = "the bundle is larger than a signature seals (" + std::to_string(kMaxBundleFiles) +
              " files, " + std::to_string(kMaxBundleFolders) + " folders, " +
              std::to_string(kMaxBundleDepth) + " path components, " +
              std::to_string(kMaxResourcePathBytes) + "-byte paths, " +
              std::to_string(kMaxBundleBytes >> 20) + " MiB in all) at " + where;
      break;
    case BundleFault::unsealedFile:
    case BundleFault::unreadable:
      error = "cannot read " + where;
      break;
  }
  return std::nullopt;
}

bool writeAtomically(const std::string& path, const std::string& bytes, std::string& error) {
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<SigningIdentity> loadSigningIdentity(const std::string& identityPath,
                                                   const std::optional<std::string>& chainPath,
                                                   std::string& error) {
  const auto identityPem = readSmallFile(identityPath, 1 << 20);
  if (!identityPem) {
    error = "cannot read identity " + identityPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  SigningIdentity identity;
  {
    const UniqueBio input(
        BIO_new_mem_buf(identityPem->data(), static_cast<int>(identityPem->size())));
    identity.key.reset(PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, nullptr));
  }
  ERR_clear_error();
  const UniqueBio input(
      BIO_new_mem_buf(identityPem->data(), static_cast<int>(identityPem->size())));
  identity.chain.reset(sk_X509_new_null());
  if (!identity.key || !readCertificates(input.get(), identity.chain.get()) ||
      sk_X509_num(identity.chain.get()) == 0) {
    error = identityPath + " must hold the signing key and its certificate (PEM)";
    return std::nullopt;
  }
  identity.certificate.reset(sk_X509_shift(identity.chain.get()));
  if (X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1) {
    error = "the first certificate in " + identityPath + " is not the key's";
    return std::nullopt;
  }
  if (chainPath) {
    const auto chainPem = readSmallFile(*chainPath, 1 << 20);
    const UniqueBio chainInput(
        chainPem ? BIO_new_mem_buf(chainPem->data(), static_cast<int>(chainPem->size())) : nullptr);
    if (!chainInput || !readCertificates(chainInput.get(), identity.chain.get())) {
      error = "cannot read certificates from " + *chainPath;
      return std::nullopt;
    }
  }
  return identity;
}

bool signCode(const SigningIdentity& identity, const std::string& identifier,
              const std::string& path, std::string& error) {
  if (!isValidIdentifier(identifier)) {
    error = "invalid identifier \"" + identifier + "\" (letters, digits, '.', '-', '_')";
    return false;
  }
  std::error_code fsError;
  const bool bundle = std::filesystem::is_directory(path, fsError);
  CodeDirectory directory;
  directory.identifier = identifier;
  std::string executablePath = path;
  std::string signaturePath = path + std::string(kProgramSignatureSuffix);
  if (bundle) {
    const std::string manifestPath = path + "/" + std::string(kManifestName);
    const auto manifestBytes = readSmallFile(manifestPath, kMaxManifestBytes);
    if (!manifestBytes) {
      error = "cannot read " + manifestPath + ": " + std::strerror(errno);
      return false;
    }
    const auto manifest = parseManifest(*manifestBytes);
    if (!manifest) {
      error = manifestPath +
              " must be a JSON object with \"identifier\" and \"executable\" (a file name in the "
              "bundle), and text \"version\" and \"shortVersion\" when present";
      return false;
    }
    if (manifest->identifier != identifier) {
      error = "the manifest's identifier \"" + manifest->identifier + "\" is not \"" + identifier +
              "\"";
      return false;
    }
    directory.manifestSha256 = sha256Hex(*manifestBytes);
    auto resources = sealResources(path, manifest->executable, error);
    if (!resources) return false;
    directory.resources = std::move(*resources);
    executablePath = path + "/" + manifest->executable;
    const std::string signatureDirectory = path + "/" + std::string(kSignatureDirectoryName);
    if (::mkdir(signatureDirectory.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create " + signatureDirectory + ": " + std::strerror(errno);
      return false;
    }
    signaturePath = signatureDirectory + "/" + std::string(kSignatureFileName);
  }
  const auto executableDigest = hashFile(executablePath);
  if (!executableDigest) {
    error = "cannot read the executable " + executablePath + " (a regular file)";
    return false;
  }
  directory.executableSha256 = *executableDigest;

  const std::string content = encodeCodeDirectory(directory);
  const UniqueBio input(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  const UniqueCms cms(CMS_sign(identity.certificate.get(), identity.key.get(), identity.chain.get(),
                               input.get(), CMS_BINARY | CMS_NOSMIMECAP));
  const UniqueBio output(BIO_new(BIO_s_mem()));
  if (!cms || !output || i2d_CMS_bio(output.get(), cms.get()) != 1) {
    error = "signing failed: " + openSslError();
    return false;
  }
  char* der = nullptr;
  const long size = BIO_get_mem_data(output.get(), &der);
  if (size <= 0 || static_cast<std::size_t>(size) > kMaxSignatureBytes) {
    error = "the signature would be larger than a verifier reads (" +
            std::to_string(kMaxSignatureBytes) + " bytes)";
    return false;
  }
  return writeAtomically(signaturePath, std::string(der, static_cast<std::size_t>(size)), error);
}

}  // namespace vantorq::security
