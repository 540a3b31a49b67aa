/* The code-signing checks of our Linux stand-in for the desktop platform's security framework.
 *
 * A code object names a program file, a bundle directory, or the program a running process
 * executes. Its signature is a CMS SignedData (DER) that carries a small code directory: the
 * signing identifier, the SHA-256 of the executable and, for a bundle, of its manifest and of
 * every other file in it. A signature is valid when the CMS signature verifies, its signer's chain
 * ends at one of the code-signing anchors (a root-owned PEM file at a path fixed when the library
 * was built; see vantorq/security_paths.h) with a leaf that may sign code, and the hashes match
 * what is on disk (for a process: what the process runs). A bundle must hold exactly the files
 * its signature seals, in folders, with no symbolic link or other kind of entry, within the bounds
 * the signer keeps (1000 files, 1000 folders, paths of 16 components and 512 bytes, 512 MiB in
 * all). Nothing from the environment changes what is trusted.
 *
 * Every function returns a status: 0 on success, a negative value below otherwise; on failure an
 * output pointer is left NULL. Objects are not shared between threads; separate objects may be
 * used from separate threads. Every input may be hostile: bad pointers other than NULL are the
 * only thing the functions cannot survive. */
#ifndef VANTORQ_SECURITY_H
#define VANTORQ_SECURITY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VQ_SECURITY_EXPORT __attribute__((visibility("default")))

typedef int32_t OSStatus;
typedef struct VqSecCode* SecCodeRef;
typedef struct VqSecCode* SecStaticCodeRef;
typedef struct VqSecRequirement* SecRequirementRef;

/* Statuses: negative numbers in the desktop platform's style and range, so that messages read
 * alike; vqSecCSAnchorsUnusable is ours alone. */
enum {
  vqSecSuccess = 0,
  vqSecParam = -50,                       /* a NULL or out-of-range argument, unknown attribute */
  vqSecCSInvalidFlags = -67070,           /* flags other than 0 */
  vqSecCSStaticCodeNotFound = -67068,     /* no program file or bundle at the path */
  vqSecCSNoSuchCode = -67065,             /* no process with that pid, or it is gone (its pid
                                             may be another process's by now) */
  vqSecCSGuestInvalid = -67063,           /* the process has executed another program since its
                                             code was taken, or its program cannot be read */
  vqSecCSUnsigned = -67062,               /* no signature where the layout puts it */
  vqSecCSSignatureFailed = -67061,        /* damaged signature, or the executable does not match */
  vqSecCSSignatureNotVerifiable = -67060, /* the signer's chain does not end at an anchor, or
                                             its leaf may not sign code */
  vqSecCSResourcesNotSealed = -67056,     /* a bundle holds a file its signature does not seal,
                                             an entry other than a folder or regular file, more
                                             than signature.cms in _CodeSignature, or more than
                                             the bounds allow */
  vqSecCSBadResource = -67054,            /* a bundle's manifest or a sealed file is missing or
                                             does not match, or its executable is missing */
  vqSecCSReqSyntax = -67052,              /* a requirement text outside the accepted forms */
  vqSecCSReqFailed = -67050,              /* valid signature, requirement not satisfied */
  vqSecCSAnchorsUnusable = -67900         /* the anchors file is missing, unreadable, empty, not
                                             owned by root or writable by group or others */
};

/* One attribute of a guest lookup. The only key is kSecGuestAttributePid; the value is a pid. */
typedef struct {
  const char* key;
  int64_t value;
} SecGuestAttribute;

/* "pid". Compared by value, so a key spelled the same from elsewhere works too. */
VQ_SECURITY_EXPORT extern const char* const kSecGuestAttributePid;

/* What a valid signature says. The strings belong to the code object and stay valid until the
 * next call on that object or its release; absent values are NULL. */
typedef struct {
  const char* identifier;         /* the signing identifier */
  const char* teamIdentifier;     /* the leaf certificate's subject OU (when it has exactly one) */
  const char* bundleVersion;      /* the manifest's "version", bundles only */
  const char* bundleShortVersion; /* the manifest's "shortVersion", bundles only */
  const char* path;               /* the program file or bundle directory that was checked */
  int32_t isBundle;               /* 1 for a bundle, else 0 */
} VqSigningInformation;

/* The code of a running process. host must be NULL; attributes must hold exactly one entry, the
 * pid. The process's program is opened here and judged at each check (see README). */
VQ_SECURITY_EXPORT OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host,
                                                           const SecGuestAttribute* attributes,
                                                           size_t count, uint32_t flags,
                                                           SecCodeRef* guest);

/* The code at a path: a bundle directory (manifest.json, its executable, _CodeSignature/) or a
 * program file (signature beside it in PATH.sig). */
VQ_SECURITY_EXPORT OSStatus SecStaticCodeCreateWithPath(const char* path, uint32_t flags,
                                                        SecStaticCodeRef* code);

/* Compiles a requirement: clauses joined by "and", each one of
 *   identifier "ID"
 *   anchor apple generic | anchor trusted        (the chain ends at a configured anchor)
 *   certificate POS[field.OID] exists-comment      (POS: leaf, root or 0 = leaf, 1 = its issuer..)
 *   certificate POS[subject.OU] = "TEXT"
 * where exists-comment is the comment "exists" between the comment delimiters. Anything else is
 * vqSecCSReqSyntax. */
VQ_SECURITY_EXPORT OSStatus SecRequirementCreateWithString(const char* text, uint32_t flags,
                                                           SecRequirementRef* requirement);

/* Checks the signature and, when requirement is not NULL, the requirement. */
VQ_SECURITY_EXPORT OSStatus SecCodeCheckValidity(SecCodeRef code, uint32_t flags,
                                                 SecRequirementRef requirement);
VQ_SECURITY_EXPORT OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef code, uint32_t flags,
                                                       SecRequirementRef requirement);

/* Checks the signature as SecCodeCheckValidity with no requirement, then reports it. */
VQ_SECURITY_EXPORT OSStatus SecCodeCopySigningInformation(SecCodeRef code, uint32_t flags,
                                                          VqSigningInformation* information);

/* NULL is allowed. Releases static code objects too. */
VQ_SECURITY_EXPORT void SecCodeRelease(SecCodeRef code);
VQ_SECURITY_EXPORT void SecRequirementRelease(SecRequirementRef requirement);

/* A short English text for a status, for messages; never NULL, static storage. */
VQ_SECURITY_EXPORT const char* VqSecStatusDescription(OSStatus status);

#ifdef __cplusplus
}
#endif

#endif /* VANTORQ_SECURITY_H */
