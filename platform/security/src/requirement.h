// The requirement language: a compiler for the few clause forms the product writes, and their
// evaluation against a verified signature.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorq::security {

// Longest text the compiler reads and most clauses it accepts; a requirement is a short text.
inline constexpr std::size_t kMaxRequirementBytes = 4096;
inline constexpr std::size_t kMaxRequirementClauses = 32;

// Position of a certificate in the signer's chain: from the leaf (0 = leaf, 1 = its issuer, ...)
// or the root (the anchor).
struct CertificatePosition {
  bool fromRoot = false;
  unsigned index = 0;
};

struct IdentifierClause {
  std::string identifier;
};
struct AnchorClause {};
struct ExtensionExistsClause {
  CertificatePosition position;
  std::string oid;  // dotted numeric
};
struct SubjectOuClause {
  CertificatePosition position;
  std::string value;
};
using Clause = std::variant<IdentifierClause, AnchorClause, ExtensionExistsClause, SubjectOuClause>;

struct Requirement {
  std::vector<Clause> clauses;  // all must hold
};

// nullopt for any text outside the accepted forms.
std::optional<Requirement> compileRequirement(std::string_view text);

// What a verified signature offers to a requirement: chain[0] is the leaf, the last entry the
// anchor it ends at. The certificates are borrowed.
struct SignatureFacts {
  std::string identifier;
  std::vector<const X509*> chain;
  bool anchored = false;
};

bool satisfies(const Requirement& requirement, const SignatureFacts& facts);

// The leaf's team identifier: its subject's organizational unit when there is exactly one.
std::optional<std::string> subjectOrganizationalUnit(const X509* certificate);

}  // namespace vantorq::security
