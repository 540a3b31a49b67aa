#include "requirement.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <charconv>

#include "openssl_handles.h"

namespace vantorq::security {
namespace {

enum class TokenKind { word, text, openBracket, closeBracket, equals, openComment, closeComment };

struct Token {
  TokenKind kind;
  std::string_view value;  // the word or the quoted text without its quotes
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}
// Quoted texts hold printable ASCII or UTF-8 bytes; no quote, backslash or control character.
bool isTextChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte != 0x7f && c != '"' && c != '\\';
}

std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
    } else if (isWordChar(c)) {
      const std::size_t start = i;
      while (i < text.size() && isWordChar(text[i])) ++i;
      tokens.push_back({TokenKind::word, text.substr(start, i - start)});
    } else if (c == '"') {
      const std::size_t start = ++i;
      while (i < text.size() && isTextChar(text[i])) ++i;
      if (i >= text.size() || text[i] != '"' || i == start) return std::nullopt;
      tokens.push_back({TokenKind::text, text.substr(start, i - start)});
      ++i;
    } else if (c == '[' || c == ']' || c == '=') {
      tokens.push_back({c == '['   ? TokenKind::openBracket
                        : c == ']' ? TokenKind::closeBracket
                                   : TokenKind::equals,
                        text.substr(i, 1)});
      ++i;
    } else if (text.substr(i, 2) == "/*") {
      tokens.push_back({TokenKind::openComment, text.substr(i, 2)});
      i += 2;
    } else if (text.substr(i, 2) == "*/") {
      tokens.push_back({TokenKind::closeComment, text.substr(i, 2)});
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

// A dotted numeric OID with at least two arcs, first arc 0 to 2, no leading zeros, each arc
// short enough to be a real one.
bool isDottedOid(std::string_view oid) {
  if (oid.size() > 128) return false;
  std::size_t arcs = 0;
  std::size_t start = 0;
  while (start <= oid.size()) {
    const std::size_t end = std::min(oid.find('.', start), oid.size());
    const std::string_view arc = oid.substr(start, end - start);
    if (arc.empty() || arc.size() > 18) return false;
    for (char c : arc) {
      if (c < '0' || c > '9') return false;
    }
    if (arc.size() > 1 && arc[0] == '0') return false;
    if (arcs == 0 && arc.size() == 1 && arc[0] > '2') return false;
    if (arcs == 0 && arc.size() > 1) return false;
    ++arcs;
    start = end + 1;
  }
  return arcs >= 2;
}

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  std::optional<Requirement> requirement() {
    Requirement result;
    do {
      if (result.clauses.size() == kMaxRequirementClauses) return std::nullopt;
      auto parsed = clause();
      if (!parsed) return std::nullopt;
      result.clauses.push_back(std::move(*parsed));
    } while (takeWord("and"));
    if (next_ != tokens_.size()) return std::nullopt;
    return result;
  }

 private:
  std::optional<Clause> clause() {
    if (takeWord("identifier")) {
      const auto identifier = take(TokenKind::text);
      if (!identifier) return std::nullopt;
      return IdentifierClause{std::string(*identifier)};
    }
    if (takeWord("anchor")) {
      if (takeWord("trusted")) return AnchorClause{};
      if (takeWord("apple") && takeWord("generic")) return AnchorClause{};
      return std::nullopt;
    }
    if (takeWord("certificate")) return certificateClause();
    return std::nullopt;
  }

  std::optional<Clause> certificateClause() {
    const auto position = certificatePosition();
    if (!position || !take(TokenKind::openBracket)) return std::nullopt;
    const auto field = take(TokenKind::word);
    if (!field || !take(TokenKind::closeBracket)) return std::nullopt;
    if (*field == "subject.OU") {
      if (!take(TokenKind::equals)) return std::nullopt;
      const auto value = take(TokenKind::text);
      if (!value) return std::nullopt;
      return SubjectOuClause{*position, std::string(*value)};
    }
    constexpr std::string_view kFieldPrefix = "field.";
    if (field->substr(0, kFieldPrefix.size()) != kFieldPrefix) return std::nullopt;
    const std::string_view oid = field->substr(kFieldPrefix.size());
    if (!isDottedOid(oid)) return std::nullopt;
    if (!take(TokenKind::openComment) || !takeWord("exists") || !take(TokenKind::closeComment)) {
      return std::nullopt;
    }
    return ExtensionExistsClause{*position, std::string(oid)};
  }

  std::optional<CertificatePosition> certificatePosition() {
    const auto word = take(TokenKind::word);
    if (!word) return std::nullopt;
    if (*word == "leaf") return CertificatePosition{false, 0};
    if (*word == "root") return CertificatePosition{true, 0};
    // A chain is a handful of certificates; a longer number is not a position.
    if (word->size() > 2 || (word->size() > 1 && (*word)[0] == '0')) return std::nullopt;
    unsigned index = 0;
    const auto [end, error] = std::from_chars(word->data(), word->data() + word->size(), index);
    if (error != std::errc() || end != word->data() + word->size()) return std::nullopt;
    return CertificatePosition{false, index};
  }

  std::optional<std::string_view> take(TokenKind kind) {
    if (next_ >= tokens_.size() || tokens_[next_].kind != kind) return std::nullopt;
    return tokens_[next_++].value;
  }

  bool takeWord(std::string_view word) {
    if (next_ >= tokens_.size() || tokens_[next_].kind != TokenKind::word ||
        tokens_[next_].value != word) {
      return false;
    }
    ++next_;
    return true;
  }

  const std::vector<Token>& tokens_;
  std::size_t next_ = 0;
};

const X509* certificateAt(const SignatureFacts& facts, CertificatePosition position) {
  if (position.index >= facts.chain.size()) return nullptr;
  return position.fromRoot ? facts.chain[facts.chain.size() - 1 - position.index]
                           : facts.chain[position.index];
}

bool hasExtension(const X509* certificate, const std::string& oid) {
  const UniqueObject wanted(OBJ_txt2obj(oid.c_str(), 1));
  if (!wanted) return false;
  const int count = X509_get_ext_count(certificate);
  for (int i = 0; i < count; ++i) {
    // OpenSSL 3.0 takes the extension as non-const; it is only read.
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(extension), wanted.get()) == 0) return true;
  }
  return false;
}

struct ClauseHolds {
  const SignatureFacts& facts;

  bool operator()(const IdentifierClause& clause) const {
    return facts.identifier == clause.identifier;
  }
  bool operator()(const AnchorClause&) const { return facts.anchored; }
  bool operator()(const ExtensionExistsClause& clause) const {
    const X509* certificate = certificateAt(facts, clause.position);
    return certificate != nullptr && hasExtension(certificate, clause.oid);
  }
  bool operator()(const SubjectOuClause& clause) const {
    const X509* certificate = certificateAt(facts, clause.position);
    if (certificate == nullptr) return false;
    const auto unit = subjectOrganizationalUnit(certificate);
    return unit && *unit == clause.value;
  }
};

}  // namespace

std::optional<Requirement> compileRequirement(std::string_view text) {
  if (text.size() > kMaxRequirementBytes) return std::nullopt;
  const auto tokens = tokenize(text);
  if (!tokens || tokens->empty()) return std::nullopt;
  return Parser(*tokens).requirement();
}

bool satisfies(const Requirement& requirement, const SignatureFacts& facts) {
  for (const Clause& clause : requirement.clauses) {
    if (!std::visit(ClauseHolds{facts}, clause)) return false;
  }
  return true;
}

std::optional<std::string> subjectOrganizationalUnit(const X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  if (subject == nullptr) return std::nullopt;
  const int first = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (first < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, first) >= 0) {
    return std::nullopt;
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first));
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, data);
  if (size < 0) return std::nullopt;
  std::string unit(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return unit;
}

}  // namespace vantorq::security
