// Certificates for the code-signing tests, made in memory: anchors, intermediates and signing
// leaves with or without the properties the verifier and the requirements look at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "openssl_handles.h"
#include "signer.h"

namespace vantorq::security::testing {

inline constexpr const char* kIntermediateMarkerOid = "1.2.840.113635.100.6.2.6";
inline constexpr const char* kLeafMarkerOid = "1.2.840.113635.100.6.1.13";

struct TestCertificate {
  UniqueKey key;
  UniqueCert certificate;
};

struct CertificateOptions {
  std::string commonName;
  std::optional<std::string> organizationalUnit;
  bool authority = false;               // a CA (anchor or intermediate)
  bool codeSigning = false;             // extendedKeyUsage codeSigning
  std::vector<std::string> markerOids;  // extensions holding an ASN.1 NULL
};

// Self-signed when issuer is null.
TestCertificate makeCertificate(const CertificateOptions& options, const TestCertificate* issuer);

// anchor -> intermediate -> leaf, as the development identity is made.
struct TestHierarchy {
  TestCertificate anchor;
  TestCertificate intermediate;
  TestCertificate leaf;

  SigningIdentity identity() const;
  std::string anchorPem() const;
};

// What a hierarchy lacks that a product identity has.
enum class Flaw { none, noIntermediateMarker, noLeafMarker, noCodeSigningUsage };

// The leaf's subject OU is the team.
TestHierarchy makeHierarchy(const std::string& team, Flaw flaw = Flaw::none);

std::string toPem(const X509* certificate);

}  // namespace vantorq::security::testing
