// Constants of the product that are not part of any protocol: identifiers and host names the
// shipped product fixes. They live in one place so that tests can point them elsewhere.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The team identifier the build was configured with (the CMake option VANTORQ_TEAM_IDENTIFIER).
const char* builtSigningTeamIdentifier();

struct ProductSettings {
  // The signing team identifier: the subject OU of the certificates that sign the product's code,
  // checked by the code-signing requirements of the control tool and the tunnel configuration.
  std::string signingTeamIdentifier = builtSigningTeamIdentifier();
  // The application group shared by the extension and the desktop application; it names both the
  // shared preferences domain and the shared container.
  std::string appGroupIdentifier = "group.com.vantorq.vpn";
  // The maker's own service domains, which always bypass the proxy.
  std::vector<std::string> vendorServiceDomains = {"vantorq.com", "vantorq.net"};
  // Where group containers live when VANTORQ_GROUP_CONTAINER does not name one.
  std::string groupContainerRoot = "/var/lib/vantorq";
  // Egress probes ask the engine for port 80 of these targets, in this order: two public web
  // hosts by name, then a public DNS resolver by IPv4 address, whose well-known host name the
  // HTTP request carries as its Host header.
  std::vector<std::string> egressProbeHostNames = {"www.google.com", "www.cloudflare.com"};
  std::string egressProbeResolverAddress = "1.1.1.1";
  std::string egressProbeResolverHostName = "one.one.one.one";
};

// The settings in force (a copy). Thread-safe.
ProductSettings productSettings();

namespace testing {

// Replaces the settings while it lives. For tests only; not meant to overlap between threads.
class ScopedProductSettings {
 public:
  explicit ScopedProductSettings(ProductSettings settings);
  ~ScopedProductSettings();
  ScopedProductSettings(const ScopedProductSettings&) = delete;
  ScopedProductSettings& operator=(const ScopedProductSettings&) = delete;

 private:
  ProductSettings previous_;
};

}  // namespace testing
}  // namespace platform
