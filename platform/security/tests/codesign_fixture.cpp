#include "codesign_fixture.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>

#include "vantorq/security_paths.h"

namespace vantorq::security::testing {

namespace fs = std::filesystem;

TestHierarchy* CodeSigningTest::trusted_ = nullptr;
TestHierarchy* CodeSigningTest::foreign_ = nullptr;

std::string designatedRequirement(const std::string& identifier, const std::string& team) {
  return "identifier \"" + identifier +
         "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists "
         "*/ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
         "leaf[subject.OU] = \"" +
         team + "\"";
}

std::string parentRequirement(const std::string& team) {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
}

void CodeSigningTest::SetUpTestSuite() {
  trusted_ = new TestHierarchy(makeHierarchy(kTeam));
  foreign_ = new TestHierarchy(makeHierarchy(kTeam));
}

void CodeSigningTest::TearDownTestSuite() {
  delete trusted_;
  delete foreign_;
  trusted_ = foreign_ = nullptr;
}

void CodeSigningTest::installTrustedAnchors() {
  const fs::path anchors(VANTORQ_CODESIGN_ANCHORS);
  fs::remove(anchors);
  std::ofstream(anchors) << trusted_->anchorPem();
  ASSERT_EQ(::chown(anchors.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(anchors.c_str(), 0644), 0);
}

void CodeSigningTest::SetUp() {
  // Never write over the machine's anchors: only inside private-anchors.sh's tmpfs.
  struct statfs filesystem {};
  const fs::path anchorsDirectory = fs::path(VANTORQ_CODESIGN_ANCHORS).parent_path();
  ASSERT_EQ(::statfs(anchorsDirectory.c_str(), &filesystem), 0);
  ASSERT_EQ(filesystem.f_type, static_cast<decltype(filesystem.f_type)>(TMPFS_MAGIC))
      << anchorsDirectory << " is not a private tmpfs: run the tests through private-anchors.sh";
  installTrustedAnchors();
  std::string pattern = (fs::temp_directory_path() / "vantorq-codesign-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  directory_ = pattern;
}

void CodeSigningTest::TearDown() {
  std::error_code ignored;
  if (!directory_.empty()) fs::remove_all(directory_, ignored);
}

fs::path CodeSigningTest::placeProgram(const std::string& name) const {
  const fs::path path = directory_ / name;
  fs::copy_file(CODESIGN_TEST_PROGRAM, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms(0755));
  return path;
}

fs::path CodeSigningTest::placeBundle(const std::string& name, const std::string& manifest) const {
  const fs::path bundle = directory_ / name;
  fs::create_directory(bundle);
  fs::copy_file(CODESIGN_TEST_PROGRAM, bundle / "Tunnel");
  fs::permissions(bundle / "Tunnel", fs::perms(0755));
  std::ofstream(bundle / "manifest.json") << manifest;
  return bundle;
}

void CodeSigningTest::sign(const fs::path& path, const std::string& identifier,
                           const TestHierarchy* by) {
  std::string error;
  const SigningIdentity identity = (by != nullptr ? by : trusted_)->identity();
  ASSERT_TRUE(signCode(identity, identifier, path.string(), error)) << error;
}

OSStatus CodeSigningTest::checkPath(const fs::path& path, const std::string& requirementText) {
  SecRequirementRef requirement = nullptr;
  if (!requirementText.empty()) {
    const OSStatus compiled =
        SecRequirementCreateWithString(requirementText.c_str(), 0, &requirement);
    if (compiled != vqSecSuccess) return compiled;
  }
  SecStaticCodeRef code = nullptr;
  OSStatus status = SecStaticCodeCreateWithPath(path.c_str(), 0, &code);
  if (status == vqSecSuccess) status = SecStaticCodeCheckValidity(code, 0, requirement);
  SecCodeRelease(code);
  SecRequirementRelease(requirement);
  return status;
}

}  // namespace vantorq::security::testing
