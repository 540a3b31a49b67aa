// Any bytes are compiled as a code-signing requirement or refused; a compiled requirement is
// evaluated against a small certificate chain. Nothing crashes, whatever the text.
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "openssl_handles.h"
#include "requirement.h"

namespace {

// A self-signed certificate with a subject OU and one marker extension: enough for every clause
// to have something to find or miss.
X509* makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("VQ7TM3N4XQ"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_set_pubkey(certificate, key);
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_nconf(nullptr, &context, "1.2.840.113635.100.6.1.13", "ASN1:NULL");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  X509_sign(certificate, key, EVP_sha256());
  EVP_PKEY_free(key);
  return certificate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static X509* const certificate = makeCertificate();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto requirement = vantorq::security::compileRequirement(text);
  if (!requirement) return 0;
  if (requirement->clauses.empty() ||
      requirement->clauses.size() > vantorq::security::kMaxRequirementClauses) {
    __builtin_trap();
  }
  vantorq::security::SignatureFacts facts;
  facts.identifier = "com.vantorq.vpn.PacketTunnel";
  facts.anchored = true;
  facts.chain = {certificate, certificate};
  (void)vantorq::security::satisfies(*requirement, facts);
  return 0;
}
