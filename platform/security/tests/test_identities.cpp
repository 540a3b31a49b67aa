#include "test_identities.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vantorq::security::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* certificate, X509V3_CTX* context, const char* name, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_nconf(nullptr, context, name, value);
  check(extension != nullptr, name);
  check(X509_add_ext(certificate, extension, -1) == 1, name);
  X509_EXTENSION_free(extension);
}

void addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) == 1,
        field);
}

}  // namespace

TestCertificate makeCertificate(const CertificateOptions& options, const TestCertificate* issuer) {
  TestCertificate made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.certificate.reset(X509_new());
  check(made.key && made.certificate, "allocation");
  X509* certificate = made.certificate.get();
  X509_set_version(certificate, X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 30);
  X509_NAME* subject = X509_get_subject_name(certificate);
  addNameEntry(subject, "O", "Vantorq Tests");
  if (options.organizationalUnit) addNameEntry(subject, "OU", *options.organizationalUnit);
  addNameEntry(subject, "CN", options.commonName);
  X509_set_pubkey(certificate, made.key.get());
  const TestCertificate& signer = issuer != nullptr ? *issuer : made;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer.certificate.get()));

  X509V3_CTX context;
  X509V3_set_ctx(&context, signer.certificate.get(), certificate, nullptr, nullptr, 0);
  // Key identifiers tell apart issuers of the same name, as real ones do.
  addExtension(certificate, &context, "subjectKeyIdentifier", "hash");
  if (issuer != nullptr) addExtension(certificate, &context, "authorityKeyIdentifier", "keyid");
  if (options.authority) {
    addExtension(certificate, &context, "basicConstraints", "critical,CA:TRUE");
    addExtension(certificate, &context, "keyUsage", "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, &context, "basicConstraints", "critical,CA:FALSE");
    addExtension(certificate, &context, "keyUsage", "critical,digitalSignature");
  }
  if (options.codeSigning) {
    addExtension(certificate, &context, "extendedKeyUsage", "critical,codeSigning");
  } else if (!options.authority) {
    addExtension(certificate, &context, "extendedKeyUsage", "emailProtection");
  }
  for (const std::string& oid : options.markerOids) {
    addExtension(certificate, &context, oid.c_str(), "ASN1:NULL");
  }
  check(X509_sign(certificate, signer.key.get(), EVP_sha256()) > 0, "signing");
  return made;
}

SigningIdentity TestHierarchy::identity() const {
  SigningIdentity identity;
  EVP_PKEY_up_ref(leaf.key.get());
  identity.key.reset(leaf.key.get());
  X509_up_ref(leaf.certificate.get());
  identity.certificate.reset(leaf.certificate.get());
  identity.chain.reset(sk_X509_new_null());
  X509_up_ref(intermediate.certificate.get());
  sk_X509_push(identity.chain.get(), intermediate.certificate.get());
  return identity;
}

std::string TestHierarchy::anchorPem() const {
  return toPem(anchor.certificate.get());
}

TestHierarchy makeHierarchy(const std::string& team, Flaw flaw) {
  TestHierarchy hierarchy;
  static int made = 0;
  const std::string suffix = team + " " + std::to_string(++made);
  CertificateOptions anchor;
  anchor.commonName = "Test Anchor " + suffix;
  anchor.authority = true;
  hierarchy.anchor = makeCertificate(anchor, nullptr);
  CertificateOptions intermediate;
  intermediate.commonName = "Test Intermediate " + suffix;
  intermediate.authority = true;
  if (flaw != Flaw::noIntermediateMarker) intermediate.markerOids.push_back(kIntermediateMarkerOid);
  hierarchy.intermediate = makeCertificate(intermediate, &hierarchy.anchor);
  CertificateOptions leaf;
  leaf.commonName = "Test Signer " + suffix;
  leaf.organizationalUnit = team;
  leaf.codeSigning = flaw != Flaw::noCodeSigningUsage;
  if (flaw != Flaw::noLeafMarker) leaf.markerOids.push_back(kLeafMarkerOid);
  hierarchy.leaf = makeCertificate(leaf, &hierarchy.intermediate);
  return hierarchy;
}

std::string toPem(const X509* certificate) {
  const UniqueBio output(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(output.get(), certificate);
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(output.get(), &bytes);
  return std::string(bytes, static_cast<std::size_t>(size));
}

}  // namespace vantorq::security::testing
