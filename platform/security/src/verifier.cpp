#include "verifier.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "code_layout.h"
#include "vantorq/security_paths.h"

namespace vantorq::security {
namespace {

constexpr std::size_t kMaxAnchorsBytes = 1 << 20;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Closes a descriptor when it leaves scope.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool ownedByRootAndNotShared(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What one check looks at: a program file or bundle directory, where its signature is, and the
// executable when it is already open (a process's).
struct Subject {
  std::string path;
  bool bundle = false;
  std::string signaturePath;
  int executable = -1;      // borrowed; -1: open the executable from the path
  std::string runningName;  // a process's executable name inside its bundle
};

// Verifies the CMS signature, then the signer's chain to the anchors; on success `content` is
// the signed code directory text and `chain` runs from the leaf to the anchor.
OSStatus verifyCms(const std::string& der, X509_STORE* anchors, std::string& content,
                   UniqueCertStack& chain) {
  const UniqueBio input(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  if (!input) return vqSecCSSignatureFailed;
  const UniqueCms cms(d2i_CMS_bio(input.get(), nullptr));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) == 1 ||
      sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    return vqSecCSSignatureFailed;
  }
  // The signature alone first; the chain is built below, against the anchors, so that it can be
  // kept for the requirement.
  const UniqueBio output(BIO_new(BIO_s_mem()));
  if (!output || CMS_verify(cms.get(), nullptr, nullptr, nullptr, output.get(),
                            CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    return vqSecCSSignatureFailed;
  }
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(output.get(), &bytes);
  content.assign(bytes == nullptr ? "" : bytes, size > 0 ? static_cast<std::size_t>(size) : 0);

  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (signers == nullptr || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return vqSecCSSignatureFailed;
  }
  X509* leaf = sk_X509_value(signers, 0);
  const UniqueCertStack untrusted(CMS_get1_certs(cms.get()));
  const UniqueStoreContext context(X509_STORE_CTX_new());
  bool trusted = context &&
                 X509_STORE_CTX_init(context.get(), anchors, leaf, untrusted.get()) == 1 &&
                 X509_verify_cert(context.get()) == 1;
  if (trusted) chain.reset(X509_STORE_CTX_get1_chain(context.get()));
  // The leaf must be an end entity meant for signing code.
  const uint32_t flags = X509_get_extension_flags(leaf);
  trusted =
      trusted && chain && X509_check_ca(leaf) == 0 && (flags & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) != 0 &&
      ((flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(leaf) & KU_DIGITAL_SIGNATURE) != 0);
  sk_X509_free(signers);
  return trusted ? vqSecSuccess : vqSecCSSignatureNotVerifiable;
}

OSStatus openExecutable(const std::string& path, bool bundle, Descriptor& out) {
  out.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat status {};
  if (out.fd < 0 || ::fstat(out.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return bundle ? vqSecCSBadResource : vqSecCSStaticCodeNotFound;
  }
  return vqSecSuccess;
}

// The whole bundle against its seal: nothing but the sealed files, each as it was signed.
OSStatus checkSealedResources(const std::string& bundlePath, const Manifest& manifest,
                              const CodeDirectory& directory) {
  Descriptor bundle;
  bundle.fd = ::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (bundle.fd < 0) return vqSecCSBadResource;
  const BundleWalk walk = walkBundle(bundle.fd, manifest.executable, &directory.resources);
  switch (walk.fault) {
    case BundleFault::none:
      break;
    case BundleFault::unreadable:
      return vqSecCSBadResource;
    case BundleFault::unsealedFile:
    case BundleFault::unsupportedEntry:
    case BundleFault::signatureFolder:
    case BundleFault::overBounds:
      return vqSecCSResourcesNotSealed;
  }
  // Every file found is sealed; one sealed but not found, or found changed, differs here.
  return walk.resources == directory.resources ? vqSecSuccess : vqSecCSBadResource;
}

OSStatus verifySubject(const Subject& subject, VerifiedSignature& out) {
  const auto der = readSmallFile(subject.signaturePath, kMaxSignatureBytes);
  if (!der) return errno == ENOENT || errno == ENOTDIR ? vqSecCSUnsigned : vqSecCSSignatureFailed;

  UniqueStore anchors;
  if (const OSStatus status = loadAnchors(VANTORQ_CODESIGN_ANCHORS, anchors); status != 0) {
    return status;
  }
  std::string content;
  UniqueCertStack chain;
  if (const OSStatus status = verifyCms(*der, anchors.get(), content, chain); status != 0) {
    return status;
  }
  const auto directory = decodeCodeDirectory(content);
  if (!directory || directory->manifestSha256.has_value() != subject.bundle) {
    return vqSecCSSignatureFailed;
  }

  std::optional<Manifest> manifest;
  std::string executablePath = subject.path;
  if (subject.bundle) {
    const auto manifestBytes =
        readSmallFile(subject.path + "/" + std::string(kManifestName), kMaxManifestBytes);
    if (!manifestBytes || sha256Hex(*manifestBytes) != *directory->manifestSha256) {
      return vqSecCSBadResource;
    }
    manifest = parseManifest(*manifestBytes);
    if (!manifest || manifest->identifier != directory->identifier ||
        (!subject.runningName.empty() && subject.runningName != manifest->executable)) {
      return vqSecCSBadResource;
    }
    if (const OSStatus status = checkSealedResources(subject.path, *manifest, *directory);
        status != 0) {
      return status;
    }
    executablePath = subject.path + "/" + manifest->executable;
  }

  Descriptor opened;
  int executable = subject.executable;
  if (executable < 0) {
    if (const OSStatus status = openExecutable(executablePath, subject.bundle, opened);
        status != 0) {
      return status;
    }
    executable = opened.fd;
  }
  const auto digest = sha256HexOfDescriptor(executable);
  if (!digest || *digest != directory->executableSha256) return vqSecCSSignatureFailed;

  out.identifier = directory->identifier;
  out.teamIdentifier = subjectOrganizationalUnit(sk_X509_value(chain.get(), 0));
  out.chain = std::move(chain);
  out.version = manifest ? manifest->version : std::nullopt;
  out.shortVersion = manifest ? manifest->shortVersion : std::nullopt;
  out.path = subject.path;
  out.bundle = subject.bundle;
  return vqSecSuccess;
}

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The process's start time (clock ticks after boot) from /proc/PID/stat: a pid reused by
// another process has a different one.
std::optional<unsigned long long> processStartTime(pid_t pid) {
  const auto stat = readSmallFile(procPath(pid, "stat"), 4096);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything, ')' included: fields follow the last one.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t position = close + 1;
  // After the name: state is field 3, the start time field 22.
  for (int field = 3; field < 22; ++field) {
    position = stat->find(' ', position + 1);
    if (position == std::string::npos) return std::nullopt;
  }
  const char* begin = stat->c_str() + position + 1;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) {
    return std::nullopt;
  }
  return value;
}

OSStatus processGoneStatus(int error) {
  return error == EACCES || error == EPERM ? vqSecCSGuestInvalid : vqSecCSNoSuchCode;
}

// Is the process still the one the code object was made for, still running the same file?
OSStatus sameProcessAndProgram(const ProcessCode& code) {
  const auto before = processStartTime(code.pid);
  if (!before || *before != code.startTime) return vqSecCSNoSuchCode;
  struct stat status {};
  if (::stat(procPath(code.pid, "exe").c_str(), &status) != 0) return processGoneStatus(errno);
  const auto after = processStartTime(code.pid);
  if (!after || *after != code.startTime) return vqSecCSNoSuchCode;
  // The same process running another file has called exec since.
  if (status.st_dev != code.device || status.st_ino != code.inode) return vqSecCSGuestInvalid;
  return vqSecSuccess;
}

}  // namespace

SignatureFacts VerifiedSignature::facts() const {
  SignatureFacts facts;
  facts.identifier = identifier;
  facts.anchored = chain != nullptr;
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    facts.chain.push_back(sk_X509_value(chain.get(), i));
  }
  return facts;
}

OSStatus loadAnchors(const std::string& anchorsPath, UniqueStore& store) {
  const std::filesystem::path path(anchorsPath);
  Descriptor directory;
  directory.fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat status {};
  if (directory.fd < 0 || ::fstat(directory.fd, &status) != 0 || !ownedByRootAndNotShared(status)) {
    return vqSecCSAnchorsUnusable;
  }
  Descriptor file;
  file.fd = ::openat(directory.fd, path.filename().c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      !ownedByRootAndNotShared(status) || status.st_size > static_cast<off_t>(kMaxAnchorsBytes)) {
    return vqSecCSAnchorsUnusable;
  }
  std::string pem;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return vqSecCSAnchorsUnusable;
    if (got == 0) break;
    pem.append(buffer, static_cast<std::size_t>(got));
    if (pem.size() > kMaxAnchorsBytes) return vqSecCSAnchorsUnusable;
  }

  const UniqueBio input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  STACK_OF(X509_INFO)* entries =
      input ? PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr) : nullptr;
  UniqueStore anchors(X509_STORE_new());
  int certificates = 0;
  bool onlyCertificates = entries != nullptr;
  for (int i = 0; entries != nullptr && i < sk_X509_INFO_num(entries); ++i) {
    const X509_INFO* entry = sk_X509_INFO_value(entries, i);
    if (entry->x509 == nullptr || entry->crl != nullptr || entry->x_pkey != nullptr) {
      onlyCertificates = false;
    } else if (anchors && X509_STORE_add_cert(anchors.get(), entry->x509) == 1) {
      ++certificates;
    }
  }
  sk_X509_INFO_pop_free(entries, X509_INFO_free);
  if (!anchors || !onlyCertificates || certificates == 0) return vqSecCSAnchorsUnusable;
  store = std::move(anchors);
  return vqSecSuccess;
}

OSStatus verifyStaticCode(const std::string& path, VerifiedSignature& out) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return vqSecCSStaticCodeNotFound;
  Subject subject;
  subject.path = path;
  if (S_ISDIR(status.st_mode)) {
    subject.bundle = true;
    subject.signaturePath =
        path + "/" + std::string(kSignatureDirectoryName) + "/" + std::string(kSignatureFileName);
  } else if (S_ISREG(status.st_mode)) {
    subject.signaturePath = path + std::string(kProgramSignatureSuffix);
  } else {
    return vqSecCSStaticCodeNotFound;
  }
  return verifySubject(subject, out);
}

OSStatus openProcessCode(pid_t pid, ProcessCode& out) {
  if (pid <= 0) return vqSecCSNoSuchCode;
  const auto started = processStartTime(pid);
  if (!started) return vqSecCSNoSuchCode;
  // The descriptor is the file the process runs, whatever replaces its path later; the kernel
  // refuses writes to a file that is being executed, so its content is what runs.
  Descriptor executable;
  executable.fd = ::open(procPath(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC);
  if (executable.fd < 0) return processGoneStatus(errno);
  struct stat status {};
  if (::fstat(executable.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return vqSecCSGuestInvalid;
  }
  const auto startedAfter = processStartTime(pid);
  if (!startedAfter || *startedAfter != *started) return vqSecCSNoSuchCode;
  out.pid = pid;
  out.startTime = *started;
  out.device = status.st_dev;
  out.inode = status.st_ino;
  out.executable = std::exchange(executable.fd, -1);
  return vqSecSuccess;
}

OSStatus verifyProcessCode(const ProcessCode& code, VerifiedSignature& out) {
  if (const OSStatus status = sameProcessAndProgram(code); status != 0) return status;
  char target[4096];
  const ssize_t size = ::readlink(procPath(code.pid, "exe").c_str(), target, sizeof target - 1);
  if (size <= 0) return processGoneStatus(errno);
  std::string path(target, static_cast<std::size_t>(size));
  // A replaced or removed program still runs; its signature is looked for where it was.
  if (path.size() > kDeletedSuffix.size() &&
      path.compare(path.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) ==
          0) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
  const std::filesystem::path program(path);
  Subject subject;
  subject.executable = code.executable;
  std::error_code error;
  if (std::filesystem::is_directory(program.parent_path() / kSignatureDirectoryName, error)) {
    subject.bundle = true;
    subject.path = program.parent_path().string();
    subject.signaturePath = subject.path + "/" + std::string(kSignatureDirectoryName) + "/" +
                            std::string(kSignatureFileName);
    subject.runningName = program.filename().string();
  } else {
    subject.path = path;
    subject.signaturePath = path + std::string(kProgramSignatureSuffix);
  }
  const OSStatus status = verifySubject(subject, out);
  // Judged only if the process did not change meanwhile.
  if (const OSStatus still = sameProcessAndProgram(code); still != 0) return still;
  return status;
}

}  // namespace vantorq::security
