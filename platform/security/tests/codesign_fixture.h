// The fixture of the code-signing tests: a trusted test hierarchy installed as the anchors (in
// the private mount namespace private-anchors.sh gives the test program), a foreign one that is
// not, and a temporary directory with helpers to place, sign and check programs and bundles.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_identities.h"
#include "vantorq/security.h"

namespace vantorq::security::testing {

inline constexpr const char* kTeam = "VQTESTTEAM";
inline constexpr const char* kIdentifier = "com.vantorq.vpn.PacketTunnel";

// The texts the control tool compiles, with the test team.
std::string designatedRequirement(const std::string& identifier = kIdentifier,
                                  const std::string& team = kTeam);
std::string parentRequirement(const std::string& team = kTeam);

class CodeSigningTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Writes the anchors file with the trusted anchor, owned by root, mode 0644.
  static void installTrustedAnchors();

  // A copy of the test program in the temporary directory (mode 0755).
  std::filesystem::path placeProgram(const std::string& name) const;
  // A bundle directory with the test program as executable "Tunnel" and this manifest.
  std::filesystem::path placeBundle(const std::string& name, const std::string& manifest) const;
  static void sign(const std::filesystem::path& path, const std::string& identifier = kIdentifier,
                   const TestHierarchy* by = nullptr);

  // The static check of a path, with a requirement text when not empty.
  static OSStatus checkPath(const std::filesystem::path& path, const std::string& requirement = "");

  static TestHierarchy* trusted_;
  static TestHierarchy* foreign_;  // same team, anchor not installed
  std::filesystem::path directory_;
};

}  // namespace vantorq::security::testing
