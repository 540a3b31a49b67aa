// Signatures of program files and bundles checked from disk: what passes, every way it fails,
// and the anchors file the library will and will not trust.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>

#include "codesign_fixture.h"
#include "vantorq/security_paths.h"

namespace vantorq::security::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifest =
    R"({"identifier": "com.vantorq.vpn.PacketTunnel", "executable": "Tunnel", "version": "42",)"
    R"( "shortVersion": "1.2.0", "entitlements": {"team": "VQTESTTEAM"}})";

void append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

class StaticCodeTest : public CodeSigningTest {};

TEST_F(StaticCodeTest, SignedProgramMeetsTheProductsRequirements) {
  const fs::path program = placeProgram("Tunnel");
  sign(program);
  EXPECT_EQ(checkPath(program), vqSecSuccess);
  EXPECT_EQ(checkPath(program, designatedRequirement()), vqSecSuccess);
  EXPECT_EQ(checkPath(program, parentRequirement()), vqSecSuccess);

  SecStaticCodeRef code = nullptr;
  ASSERT_EQ(SecStaticCodeCreateWithPath(program.c_str(), 0, &code), vqSecSuccess);
  VqSigningInformation information{};
  ASSERT_EQ(SecCodeCopySigningInformation(code, 0, &information), vqSecSuccess);
  EXPECT_STREQ(information.identifier, kIdentifier);
  EXPECT_STREQ(information.teamIdentifier, kTeam);
  EXPECT_STREQ(information.path, program.c_str());
  EXPECT_EQ(information.isBundle, 0);
  EXPECT_EQ(information.bundleVersion, nullptr);
  SecCodeRelease(code);
}

TEST_F(StaticCodeTest, SignedBundleReportsItsVersions) {
  const fs::path bundle = placeBundle("PacketTunnel.bundle", kManifest);
  sign(bundle);
  EXPECT_EQ(checkPath(bundle, designatedRequirement()), vqSecSuccess);

  SecStaticCodeRef code = nullptr;
  ASSERT_EQ(SecStaticCodeCreateWithPath(bundle.c_str(), 0, &code), vqSecSuccess);
  VqSigningInformation information{};
  ASSERT_EQ(SecCodeCopySigningInformation(code, 0, &information), vqSecSuccess);
  EXPECT_STREQ(information.identifier, kIdentifier);
  EXPECT_STREQ(information.teamIdentifier, kTeam);
  EXPECT_EQ(information.isBundle, 1);
  EXPECT_STREQ(information.bundleVersion, "42");
  EXPECT_STREQ(information.bundleShortVersion, "1.2.0");
  SecCodeRelease(code);
}

// Each case prepares code in the directory and names what the check must say.
struct FailureCase {
  const char* name;
  std::function<fs::path(StaticCodeTest&)> prepare;
  std::string requirement;
  OSStatus expected;
};

TEST_F(StaticCodeTest, EveryFaultIsReportedWithItsStatus) {
  const std::vector<FailureCase> cases = {
      {"unsigned program", [](StaticCodeTest& t) { return t.placeProgram("p"); }, "",
       vqSecCSUnsigned},
      {"unsigned bundle", [](StaticCodeTest& t) { return t.placeBundle("b.bundle", kManifest); },
       "", vqSecCSUnsigned},
      {"no code at the path", [](StaticCodeTest& t) { return t.directory_ / "absent"; }, "",
       vqSecCSStaticCodeNotFound},
      {"signer's anchor not trusted",
       [](StaticCodeTest& t) {
         const fs::path p = t.placeProgram("p");
         sign(p, kIdentifier, foreign_);
         return p;
       },
       "", vqSecCSSignatureNotVerifiable},
      {"leaf without the code-signing usage",
       [](StaticCodeTest& t) {
         const TestHierarchy mail = makeHierarchy(kTeam, Flaw::noCodeSigningUsage);
         // The hierarchy's own anchor is trusted here; only the leaf's usage is wrong.
         std::ofstream(VANTORQ_CODESIGN_ANCHORS, std::ios::app) << mail.anchorPem();
         const fs::path p = t.placeProgram("p");
         sign(p, kIdentifier, &mail);
         return p;
       },
       "", vqSecCSSignatureNotVerifiable},
      {"program changed after signing",
       [](StaticCodeTest& t) {
         const fs::path p = t.placeProgram("p");
         sign(p);
         append(p, "x");
         return p;
       },
       "", vqSecCSSignatureFailed},
      {"another program's signature",
       [](StaticCodeTest& t) {
         const fs::path other = t.placeProgram("other");
         append(other, "other");
         sign(other);
         const fs::path p = t.placeProgram("p");
         fs::copy_file(other.string() + ".sig", p.string() + ".sig");
         return p;
       },
       "", vqSecCSSignatureFailed},
      {"damaged signature file",
       [](StaticCodeTest& t) {
         const fs::path p = t.placeProgram("p");
         sign(p);
         std::ofstream(p.string() + ".sig", std::ios::binary) << "0\x82garbage";
         return p;
       },
       "", vqSecCSSignatureFailed},
      {"a program's signature placed in a bundle",
       [](StaticCodeTest& t) {
         const fs::path p = t.placeProgram("p");
         sign(p);
         const fs::path b = t.placeBundle("b.bundle", kManifest);
         fs::create_directory(b / "_CodeSignature");
         fs::copy_file(p.string() + ".sig", b / "_CodeSignature/signature.cms");
         return b;
       },
       "", vqSecCSSignatureFailed},
      {"bundle executable changed after signing",
       [](StaticCodeTest& t) {
         const fs::path b = t.placeBundle("b.bundle", kManifest);
         sign(b);
         append(b / "Tunnel", "x");
         return b;
       },
       "", vqSecCSSignatureFailed},
      {"bundle manifest changed after signing",
       [](StaticCodeTest& t) {
         const fs::path b = t.placeBundle("b.bundle", kManifest);
         sign(b);
         std::string changed = kManifest;
         changed.replace(changed.find("\"42\""), 4, "\"43\"");
         std::ofstream(b / "manifest.json") << changed;
         return b;
       },
       "", vqSecCSBadResource},
      {"bundle manifest removed",
       [](StaticCodeTest& t) {
         const fs::path b = t.placeBundle("b.bundle", kManifest);
         sign(b);
         fs::remove(b / "manifest.json");
         return b;
       },
       "", vqSecCSBadResource},
      {"identifier other than required",
       [](StaticCodeTest& t) {
         const fs::path p = t.placeProgram("p");
         sign(p, "com.vantorq.other");
         return p;
       },
       designatedRequirement(), vqSecCSReqFailed},
      {"team other than required",
       [](StaticCodeTest& t) {
         const fs::path p = t.placeProgram("p");
         sign(p);
         return p;
       },
       parentRequirement("OTHERTEAM1"), vqSecCSReqFailed},
      {"leaf without its marker extension",
       [](StaticCodeTest& t) {
         const TestHierarchy bare = makeHierarchy(kTeam, Flaw::noLeafMarker);
         std::ofstream(VANTORQ_CODESIGN_ANCHORS, std::ios::app) << bare.anchorPem();
         const fs::path p = t.placeProgram("p");
         sign(p, kIdentifier, &bare);
         return p;
       },
       designatedRequirement(), vqSecCSReqFailed},
      {"intermediate without its marker extension",
       [](StaticCodeTest& t) {
         const TestHierarchy bare = makeHierarchy(kTeam, Flaw::noIntermediateMarker);
         std::ofstream(VANTORQ_CODESIGN_ANCHORS, std::ios::app) << bare.anchorPem();
         const fs::path p = t.placeProgram("p");
         sign(p, kIdentifier, &bare);
         return p;
       },
       designatedRequirement(), vqSecCSReqFailed},
  };
  for (const FailureCase& failure : cases) {
    SCOPED_TRACE(failure.name);
    installTrustedAnchors();
    fs::remove_all(directory_);
    fs::create_directory(directory_);
    const fs::path path = failure.prepare(*this);
    EXPECT_EQ(checkPath(path, failure.requirement), failure.expected);
  }
}

TEST_F(StaticCodeTest, RequirementClausesReadTheRightCertificate) {
  const fs::path program = placeProgram("p");
  sign(program);
  const struct {
    const char* requirement;
    OSStatus expected;
  } cases[] = {
      {"anchor trusted", vqSecSuccess},
      {"certificate 0[field.1.2.840.113635.100.6.1.13] /* exists */", vqSecSuccess},
      {"certificate 0[field.1.2.840.113635.100.6.2.6] /* exists */", vqSecCSReqFailed},
      {"certificate 2[field.2.5.29.19] /* exists */", vqSecSuccess},  // the anchor's CA flag
      {"certificate root[field.1.2.840.113635.100.6.2.6] /* exists */", vqSecCSReqFailed},
      {"certificate 3[field.2.5.29.19] /* exists */", vqSecCSReqFailed},  // past the anchor
      {"certificate 1[subject.OU] = \"VQTESTTEAM\"", vqSecCSReqFailed},   // has no OU
      {"certificate leaf[subject.OU] = \"VQTESTTEA\"", vqSecCSReqFailed},
      {"identifier \"com.vantorq.vpn.PacketTunne\"", vqSecCSReqFailed},
  };
  for (const auto& [requirement, expected] : cases) {
    EXPECT_EQ(checkPath(program, requirement), expected) << requirement;
  }
}

TEST_F(StaticCodeTest, AnchorsFileTrustedOnlyWhenOwnedByRootAndNotWritableByOthers) {
  const fs::path program = placeProgram("p");
  sign(program);
  const fs::path anchors(VANTORQ_CODESIGN_ANCHORS);
  const bool canChown = ::getuid() == 0 && ::chown(anchors.c_str(), 1234, 1234) == 0;
  const struct {
    const char* name;
    std::function<void()> spoil;
    bool needsChown;
  } cases[] = {
      {"owned by another user", [&] { ASSERT_EQ(::chown(anchors.c_str(), 1234, 0), 0); }, true},
      {"group-writable", [&] { ::chmod(anchors.c_str(), 0664); }, false},
      {"writable by others", [&] { ::chmod(anchors.c_str(), 0646); }, false},
      {"directory writable by others", [&] { ::chmod(anchors.parent_path().c_str(), 0757); },
       false},
      {"missing", [&] { fs::remove(anchors); }, false},
      {"empty", [&] { fs::resize_file(anchors, 0); }, false},
      {"not PEM", [&] { std::ofstream(anchors) << "not a certificate\n"; }, false},
      {"a private key beside the anchor",
       [&] {
         const UniqueBio out(BIO_new_file(anchors.c_str(), "a"));
         PEM_write_bio_PrivateKey(out.get(), trusted_->leaf.key.get(), nullptr, nullptr, 0, nullptr,
                                  nullptr);
       },
       false},
      {"a symbolic link to a good file",
       [&] {
         const fs::path real = anchors.parent_path() / "real.pem";
         fs::rename(anchors, real);
         fs::create_symlink(real, anchors);
       },
       false},
  };
  for (const auto& spoiled : cases) {
    SCOPED_TRACE(spoiled.name);
    installTrustedAnchors();
    ::chmod(anchors.parent_path().c_str(), 0755);
    ASSERT_EQ(checkPath(program), vqSecSuccess);
    if (spoiled.needsChown && !canChown) {
      // Only root can give a file away; the root CI runs this case.
      std::cerr << "skipped \"" << spoiled.name << "\": not root\n";
      continue;
    }
    spoiled.spoil();
    EXPECT_EQ(checkPath(program), vqSecCSAnchorsUnusable);
    // An unsigned program still reads as unsigned: the signature is looked for first.
    EXPECT_EQ(checkPath(placeProgram("unsigned")), vqSecCSUnsigned);
  }
  ::chmod(anchors.parent_path().c_str(), 0755);
}

TEST(RequirementCompilerTest, AcceptsTheProductsTextsWithAnySpacing) {
  const std::string accepted[] = {
      designatedRequirement(),
      parentRequirement(),
      "anchor trusted",
      "identifier \"a\"",
      "  identifier\t\"a\"\n and\r\nanchor   apple generic  ",
      "certificate leaf [ subject.OU ] = \"X\"",
      "certificate root[field.1.2] /*exists*/",
      "certificate 12[field.2.999.1] /*  exists  */",
      "identifier \"com.vantorq.vpn\" and identifier \"com.vantorq.vpn\"",
  };
  for (const std::string& text : accepted) {
    SecRequirementRef requirement = nullptr;
    EXPECT_EQ(SecRequirementCreateWithString(text.c_str(), 0, &requirement), vqSecSuccess) << text;
    EXPECT_NE(requirement, nullptr);
    SecRequirementRelease(requirement);
  }
}

TEST(RequirementCompilerTest, RefusesEverythingElseAsSyntaxError) {
  std::string tooManyClauses = "anchor trusted";
  for (int i = 0; i < 32; ++i) tooManyClauses += " and anchor trusted";
  const std::string refused[] = {
      "",
      "   ",
      "and",
      "anchor trusted and",
      "and anchor trusted",
      "anchor trusted anchor trusted",
      "anchor trusted or anchor trusted",
      "anchor apple",
      "anchor apple generic generic",
      "Anchor trusted",
      "identifier",
      "identifier com.vantorq.vpn",
      "identifier \"\"",
      "identifier \"unterminated",
      "identifier \"with \\\" escape\"",
      "identifier \"tab\there\"",
      "identifier 'single'",
      "certificate leaf[subject.OU]",
      "certificate leaf[subject.OU] = X",
      "certificate leaf[subject.CN] = \"X\"",
      "certificate leaf[field.1.2.3]",
      "certificate leaf[field.1.2.3] /* exists",
      "certificate leaf[field.1.2.3] /* missing */",
      "certificate leaf[field.1.2.3 /* exists */",
      "certificate leaf field.1.2.3] /* exists */",
      "certificate [field.1.2.3] /* exists */",
      "certificate -1[field.1.2.3] /* exists */",
      "certificate 01[field.1.2.3] /* exists */",
      "certificate 100[field.1.2.3] /* exists */",
      "certificate middle[field.1.2.3] /* exists */",
      "certificate leaf[field.] /* exists */",
      "certificate leaf[field.1] /* exists */",
      "certificate leaf[field.3.1] /* exists */",
      "certificate leaf[field.1..2] /* exists */",
      "certificate leaf[field.1.2.] /* exists */",
      "certificate leaf[field.1.02] /* exists */",
      "certificate leaf[field.1.2.1234567890123456789] /* exists */",
      "certificate leaf[field.1.2-3] /* exists */",
      "certificate leaf[field.1.2.840.113635.100.6.1.13] = \"X\"",
      "certificate leaf[subject.OU] /* exists */",
      "(anchor trusted)",
      "anchor trusted; identifier \"a\"",
      "!anchor trusted",
      tooManyClauses,
      std::string(5000, ' ') + "anchor trusted",
  };
  for (const std::string& text : refused) {
    SecRequirementRef requirement = reinterpret_cast<SecRequirementRef>(&requirement);
    EXPECT_EQ(SecRequirementCreateWithString(text.c_str(), 0, &requirement), vqSecCSReqSyntax)
        << text;
    EXPECT_EQ(requirement, nullptr) << text;
  }
}

TEST(SecurityInterfaceTest, NullArgumentsAndFlagsAreRefused) {
  SecRequirementRef requirement = nullptr;
  SecStaticCodeRef code = nullptr;
  SecCodeRef guest = nullptr;
  const SecGuestAttribute pid{kSecGuestAttributePid, ::getpid()};
  const SecGuestAttribute unknown{"uid", 0};
  const SecGuestAttribute nullKey{nullptr, 1};
  VqSigningInformation information{};
  EXPECT_EQ(SecRequirementCreateWithString(nullptr, 0, &requirement), vqSecParam);
  EXPECT_EQ(SecRequirementCreateWithString("anchor trusted", 0, nullptr), vqSecParam);
  EXPECT_EQ(SecRequirementCreateWithString("anchor trusted", 1, &requirement), vqSecCSInvalidFlags);
  EXPECT_EQ(SecStaticCodeCreateWithPath(nullptr, 0, &code), vqSecParam);
  EXPECT_EQ(SecStaticCodeCreateWithPath("", 0, &code), vqSecParam);
  EXPECT_EQ(SecStaticCodeCreateWithPath("/", 0, nullptr), vqSecParam);
  EXPECT_EQ(SecStaticCodeCreateWithPath("/", 4, &code), vqSecCSInvalidFlags);
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, nullptr, 1, 0, &guest), vqSecParam);
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, &pid, 0, 0, &guest), vqSecParam);
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, &pid, 1, 0, nullptr), vqSecParam);
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, &unknown, 1, 0, &guest), vqSecParam);
  EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, &nullKey, 1, 0, &guest), vqSecParam);
  EXPECT_EQ(
      SecCodeCopyGuestWithAttributes(reinterpret_cast<SecCodeRef>(&guest), &pid, 1, 0, &guest),
      vqSecParam);
  EXPECT_EQ(SecCodeCheckValidity(nullptr, 0, nullptr), vqSecParam);
  EXPECT_EQ(SecStaticCodeCheckValidity(nullptr, 0, nullptr), vqSecParam);
  EXPECT_EQ(SecCodeCopySigningInformation(nullptr, 0, &information), vqSecParam);
  EXPECT_EQ(requirement, nullptr);
  EXPECT_EQ(code, nullptr);
  EXPECT_EQ(guest, nullptr);
  SecCodeRelease(nullptr);
  SecRequirementRelease(nullptr);
}

// The control tool binds the library by name at run time, from the path the build fixed.
TEST(SecurityInterfaceTest, LoadsFromItsBuildPathWithTheNamedSymbols) {
  void* library = ::dlopen(VANTORQ_SECURITY_LIBRARY_PATH, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const char* name :
       {"SecCodeCopyGuestWithAttributes", "SecCodeCheckValidity", "SecRequirementCreateWithString",
        "SecStaticCodeCreateWithPath", "SecStaticCodeCheckValidity",
        "SecCodeCopySigningInformation", "SecCodeRelease", "SecRequirementRelease"}) {
    EXPECT_NE(::dlsym(library, name), nullptr) << name;
  }
  const auto* key = static_cast<const char* const*>(::dlsym(library, "kSecGuestAttributePid"));
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(*key, "pid");
  // The internals stay inside: nothing but the interface is exported.
  EXPECT_EQ(
      ::dlsym(
          library,
          "_ZN7vantorq8security18compileRequirementESt17basic_string_viewIcSt11char_traitsIcEE"),
      nullptr);
  ::dlclose(library);
}

}  // namespace
}  // namespace vantorq::security::testing
