// The control tool end to end: the real program from its signed bundle, started by the signed
// launcher (or by parents that must be refused), against the real platform service on a socket
// and state directory of the test's own, read line by line as the desktop application reads it.
#include <linux/magic.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "ToolProcess.h"
#include "platform/product_settings.h"
#include "platform/testing/process_resources.h"
#include "service_process.h"
#include "signer.h"
#include "test_identities.h"
#include "vpnctl/Texts.h"

namespace vpnctl::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::ProviderDictionary;
using platform::VpnStatus;
using platform::service::testing::loadAll;
using platform::service::testing::ServiceDirectories;
using platform::service::testing::ServiceProcess;
using platform::testing::eventually;

constexpr const char* kSystemExtensionDomain = "com.vantorq.platform.systemextension";
// An address literal: the provider never asks a resolver, and nothing is ever sent to it.
constexpr const char* kServer =
    "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@192.0.2.1:443?type=tcp&security=none#a";

const fs::path kTool = fs::path(VPNCTL_BUNDLE_DIR) / "vantorq-vpnctl";

std::string connectInput(const std::string& server) {
  return json{{"vlessConfig", server}}.dump();
}

int platformctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  std::string command = VANTORQ_PLATFORMCTL_PATH;
  for (const auto& argument : arguments) command += " '" + argument + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json installedExtensions() {
  std::string text;
  EXPECT_EQ(platformctl({"show"}, &text), 0);
  return json::parse(text, nullptr, false).value("extensions", json::array());
}

// A saved configuration, as another client (the addon, or a stranger) would leave it.
std::shared_ptr<platform::vpn::TunnelProviderManager> savedConfiguration(
    const std::string& bundleIdentifier, const std::string& description) {
  auto manager = platform::vpn::TunnelProviderManager::create();
  auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
  protocol->providerBundleIdentifier = bundleIdentifier;
  protocol->serverAddress = description;
  protocol->providerConfiguration = ProviderDictionary{{"vlessConfig", kServer}};
  manager->setProtocolConfiguration(protocol);
  manager->setLocalizedDescription(description);
  EXPECT_EQ(platform::service::testing::save(manager), std::nullopt);
  return manager;
}

std::shared_ptr<const platform::TunnelProviderProtocol> tunnelProtocol(
    const std::shared_ptr<platform::vpn::TunnelProviderManager>& manager) {
  return std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(
      manager->protocolConfiguration());
}

// The connection of the one configuration of this system, as the service reports it.
std::shared_ptr<platform::vpn::TunnelProviderManager> onlyConfiguration() {
  auto loaded = loadAll();
  EXPECT_EQ(loaded.error, std::nullopt);
  EXPECT_EQ(loaded.managers.size(), 1u);
  return loaded.managers.empty() ? nullptr : loaded.managers.front();
}

bool reaches(const std::shared_ptr<platform::vpn::TunnelProviderManager>& manager,
             VpnStatus status) {
  return eventually(
      [&] {
        // A fresh list each time: this process hears of changes only for what it has loaded.
        auto loaded = loadAll();
        for (const auto& each : loaded.managers) {
          if (each->identifier() == manager->identifier()) {
            return each->connection()->status() == status;
          }
        }
        return false;
      },
      kPatience);
}

class ControlTool : public ::testing::Test {
 protected:
  // launcherOfAnotherUser: the signed launcher runs as root, the tool as nobody, who may not
  // look at a root process's program.
  enum class Parent {
    launcher,
    unsignedLauncher,
    otherTeamLauncher,
    exited,
    launcherOfAnotherUser
  };

  void SetUp() override {
    if (::geteuid() == 0 && ::getpwnam("vantorq-tunnel") == nullptr) {
      GTEST_FAIL() << "the extension user vantorq-tunnel is missing: run scripts/setup.sh";
    }
    if (passwd* user = ::getpwnam("vantorq-tunnel")) {
      ASSERT_EQ(::chown(container_.path().c_str(), user->pw_uid, user->pw_gid), 0);
    }
  }

  void startService(bool autoApprove = true) {
    ServiceProcess::Options options;
    options.autoApprove = autoApprove;
    service_ = std::make_unique<ServiceProcess>(directories_.state, directories_.socket, options);
  }

  ToolProcess start(const std::vector<std::string>& arguments, Parent parent = Parent::launcher,
                    const fs::path& tool = kTool) {
    std::vector<std::string> command = {tool.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    if (parent == Parent::exited) return ToolProcess::orphan(command);
    if (parent == Parent::launcherOfAnotherUser) {
      command.insert(command.begin(),
                     {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const fs::path launcher = parent == Parent::launcher || parent == Parent::launcherOfAnotherUser
                                  ? fs::path(VPNCTL_LAUNCHER)
                              : parent == Parent::unsignedLauncher ? unsignedLauncher()
                                                                   : otherTeamLauncher();
    command.insert(command.begin(), {launcher.string(), "--"});
    return ToolProcess(command);
  }

  Finished run(const std::vector<std::string>& arguments, const std::string& input = "",
               Parent parent = Parent::launcher) {
    ToolProcess tool = start(arguments, parent);
    if (!input.empty()) tool.write(input);
    return tool.finish();
  }

  // The tool's one line and its exit code: ok true exactly with 0.
  static void expectResult(const Finished& finished, const json& expected) {
    EXPECT_TRUE(wellFormedOutput(finished));
    EXPECT_EQ(finished.errors, "");
    ASSERT_EQ(finished.lines.size(), 1u) << finished.output;
    EXPECT_EQ(json::parse(finished.lines.front(), nullptr, false), expected) << finished.output;
    EXPECT_EQ(finished.exitCode, expected.at("ok").get<bool>() ? 0 : 1);
  }

  // A copy of the launcher without its signature.
  fs::path unsignedLauncher() {
    const fs::path copy = scratch_.path() / "unsigned-launch";
    if (!fs::exists(copy)) fs::copy_file(VPNCTL_LAUNCHER, copy);
    return copy;
  }

  // A copy of the launcher signed by another team whose anchor the machine trusts (in this test
  // program's private copy of the anchors).
  fs::path otherTeamLauncher() {
    const fs::path copy = scratch_.path() / "other-team-launch";
    if (fs::exists(copy)) return copy;
    struct statfs filesystem {};
    const fs::path anchors(VPNCTL_CODESIGN_ANCHORS);
    EXPECT_EQ(::statfs(anchors.parent_path().c_str(), &filesystem), 0);
    if (filesystem.f_type != static_cast<decltype(filesystem.f_type)>(TMPFS_MAGIC)) {
      ADD_FAILURE() << anchors << " is not a private copy: run the tests through isolated.sh";
      return copy;
    }
    static const auto other = vantorq::security::testing::makeHierarchy("OTHERTEAM");
    std::ofstream(anchors, std::ios::app) << other.anchorPem();
    fs::copy_file(VPNCTL_LAUNCHER, copy);
    std::string error;
    EXPECT_TRUE(vantorq::security::signCode(other.identity(), "com.vantorq.vpn.launch",
                                            copy.string(), error))
        << error;
    return copy;
  }

  // A copy of the tool's bundle with a copy of the extension beside it whose manifest has the
  // members of `changes`, signed with the development identity as the build signs.
  fs::path relocatedToolWithExtension(const std::string& name, const json& changes) {
    const fs::path directory = scratch_.path() / name;
    const fs::path extension =
        directory / (std::string(kExtensionBundleIdentifier) + ".systemextension");
    fs::create_directories(directory);
    fs::copy(VPNCTL_BUNDLE_DIR, directory / "vantorq-vpnctl.app", fs::copy_options::recursive);
    fs::copy(VPNCTL_EXTENSION_BUNDLE, extension, fs::copy_options::recursive);
    json manifest = json::parse(std::ifstream(extension / "manifest.json"));
    manifest.update(changes);
    std::ofstream(extension / "manifest.json", std::ios::trunc) << manifest.dump(2);
    std::string error;
    const std::string identityDirectory = VPNCTL_CODESIGN_IDENTITY_DIR;
    auto identity = vantorq::security::loadSigningIdentity(identityDirectory + "/identity.pem",
                                                           identityDirectory + "/chain.pem", error);
    EXPECT_TRUE(identity) << error;
    if (identity) {
      EXPECT_TRUE(vantorq::security::signCode(*identity, kExtensionBundleIdentifier,
                                              extension.string(), error))
          << error;
    }
    return directory / "vantorq-vpnctl.app" / "vantorq-vpnctl";
  }

  platform::testing::TemporaryGroupContainer container_;
  ServiceDirectories directories_;
  platform::testing::TemporaryDirectory scratch_;
  std::unique_ptr<ServiceProcess> service_;
};

// ---- The frame ----------------------------------------------------------------------------------

// Refused before anything else: whatever the subcommand, and before any request reaches the
// platform. The socket here is a bare listener that records whether anyone connected.
TEST_F(ControlTool, RefusedParentsLearnWhyAndReachNothing) {
  const fs::path socketPath = scratch_.path() / "listener.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  platform::testing::ScopedEnvironment socketVariable("VANTORQ_PLATFORM_SOCKET",
                                                      socketPath.string());

  struct Case {
    const char* name;
    Parent parent;
    fs::path tool;
    std::string reason;                 // {pid}: the parent's
    const char* scriptedSecurity = "";  // what the stand-in code-signing library does
  };
  const Case cases[] = {
      {"unsigned parent", Parent::unsignedLauncher, kTool,
       "parent {pid} is not Vantorq VPN (OSStatus -67062)"},
      {"parent of another team", Parent::otherTeamLauncher, kTool,
       "parent {pid} is not Vantorq VPN (OSStatus -67050)"},
      {"parent already gone", Parent::exited, kTool, "no parent process"},
      {"no code-signing library", Parent::launcher, VPNCTL_WITHOUT_SECURITY_LIBRARY,
       "Security.framework unavailable"},
      {"parent that cannot be inspected", Parent::launcherOfAnotherUser, kTool,
       "cannot inspect parent {pid} (OSStatus -67063)"},
      {"requirement that does not compile", Parent::launcher, VPNCTL_WITH_SCRIPTED_SECURITY,
       "bad requirement (OSStatus -67052)", "bad-requirement"},
  };
  const std::vector<std::vector<std::string>> commands = {{"connect"}, {"Status"}, {}};
  for (const auto& test : cases) {
    // Only root can run the tool as another user.
    if (test.parent == Parent::launcherOfAnotherUser && ::geteuid() != 0) continue;
    for (const auto& arguments : commands) {
      SCOPED_TRACE(std::string(test.name) + " " + (arguments.empty() ? "" : arguments.front()));
      platform::testing::ScopedEnvironment scripted("VPNCTL_SCRIPTED_SECURITY",
                                                    test.scriptedSecurity);
      ToolProcess tool = start(arguments, test.parent, test.tool);
      ASSERT_GT(tool.pid(), 0);
      const std::string parent = std::to_string(tool.pid());  // the launcher, where there is one
      tool.write(connectInput(kServer));
      Finished finished = tool.finish();
      std::string reason = test.reason;
      if (auto at = reason.find("{pid}"); at != std::string::npos) reason.replace(at, 5, parent);
      expectResult(finished, {{"ok", false}, {"error", "unauthorized caller: " + reason}});
      EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1);
      EXPECT_EQ(errno, EAGAIN);
    }
  }
  {
    // A parent that passes and then dies while the check runs: the tool, handed to another
    // parent meanwhile, trusts neither. (The launcher is killed, so only the line is looked at.)
    SCOPED_TRACE("parent that changes during the check");
    platform::testing::ScopedEnvironment scripted("VPNCTL_SCRIPTED_SECURITY", "parent-changes");
    ToolProcess tool = start({"status"}, Parent::launcher, VPNCTL_WITH_SCRIPTED_SECURITY);
    Finished finished = tool.finish();
    EXPECT_TRUE(wellFormedOutput(finished));
    ASSERT_EQ(finished.lines.size(), 1u) << finished.output;
    EXPECT_EQ(json::parse(finished.lines.front(), nullptr, false),
              json({{"ok", false},
                    {"error", "unauthorized caller: parent changed during verification"}}));
    EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1);
  }
  ::close(listener);
}

TEST_F(ControlTool, UsageForAnythingButTheSevenNamesExtraArgumentsIgnored) {
  startService();
  const std::vector<std::string> wrong[] = {{}, {""}, {"Status"}, {"status "}, {"--help"}};
  for (const auto& arguments : wrong) {
    SCOPED_TRACE(arguments.empty() ? "(none)" : "\"" + arguments.front() + "\"");
    expectResult(run(arguments), {{"ok", false}, {"error", kUsage}});
  }
  expectResult(run({"status", "activate", "--verbose"}), {{"ok", true}, {"status", "invalid"}});
}

// Every subcommand that loads the list reports a service it cannot reach with the error's own
// description; connect puts its step in front.
TEST_F(ControlTool, AnUnreachableServiceFailsEverySubcommand) {
  auto failed = loadAll();  // no service runs
  ASSERT_TRUE(failed.error);
  const std::string description = failed.error->localizedDescription;
  const std::pair<const char*, std::string> cases[] = {
      {"disconnect", description}, {"restart-engine", description},
      {"status", description},     {"watch", description},
      {"reset", description},      {"connect", "loadAllFromPreferences: " + description},
  };
  for (const auto& [subcommand, error] : cases) {
    SCOPED_TRACE(subcommand);
    expectResult(run({subcommand}, connectInput(kServer)), {{"ok", false}, {"error", error}});
  }
}

TEST_F(ControlTool, WithoutAConfiguration) {
  startService();
  const std::pair<const char*, json> cases[] = {
      {"status", {{"ok", true}, {"status", "invalid"}}},
      {"disconnect", {{"ok", true}, {"status", "not-configured"}}},
      {"restart-engine", {{"ok", false}, {"error", "not connected"}}},
      {"reset", {{"ok", true}, {"status", "none"}}},
  };
  for (const auto& [subcommand, expected] : cases) {
    SCOPED_TRACE(subcommand);
    expectResult(run({subcommand}), expected);
  }
  // A configuration of another product is not this system's.
  savedConfiguration("com.example.OtherTunnel", "Other VPN");
  expectResult(run({"status"}), {{"ok", true}, {"status", "invalid"}});

  // watch: one line, then nothing until its input ends, then exit 0 and nothing more.
  ToolProcess watch = start({"watch"});
  auto line = watch.nextLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, json({{"status", "invalid"}}));
  Finished finished = watch.finish();
  EXPECT_TRUE(wellFormedOutput(finished));
  EXPECT_EQ(finished.lines.size(), 1u) << finished.output;
  EXPECT_EQ(finished.exitCode, 0);
  EXPECT_EQ(finished.errors, "");
}

// ---- connect ------------------------------------------------------------------------------------

TEST_F(ControlTool, ConnectNeedsAServerOnItsInput) {
  startService();
  const char* inputs[] = {
      "",
      "not json",
      R"(["vlessConfig"])",
      R"({"vlessConfig": ""})",
      R"({"vlessConfig": 1})",
      R"({"xrayConfig": "{}"})",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    expectResult(run({"connect"}, input),
                 {{"ok", false}, {"error", "connect: vlessConfig is required on stdin"}});
  }
  EXPECT_TRUE(loadAll().managers.empty());
}

// With no extension installed the start is refused; what connect saved stays, written into the
// first configuration of this system, and nothing else changes.
TEST_F(ControlTool, ConnectRewritesTheFirstConfigurationOfThisSystem) {
  startService();
  auto foreign = savedConfiguration("com.example.OtherTunnel", "Other VPN");
  auto first = savedConfiguration(kExtensionBundleIdentifier, "first");
  auto second = savedConfiguration(kExtensionBundleIdentifier, "second");

  const std::string input = R"({"vlessConfig": ")" + std::string(kServer) +
                            R"(", "xrayConfig": "", "healthSocksPort": 10808, "extra": [1]})";
  expectResult(run({"connect"}, input),
               {{"ok", false}, {"error", "startVPNTunnel: The VPN extension is not installed"}});

  auto loaded = loadAll();
  ASSERT_EQ(loaded.managers.size(), 3u);
  auto written = loaded.managers[1];
  EXPECT_EQ(written->identifier(), first->identifier());
  EXPECT_EQ(written->localizedDescription(), "Vantorq VPN");
  EXPECT_TRUE(written->isEnabled());
  auto protocol = tunnelProtocol(written);
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->serverAddress, "Vantorq VPN");
  EXPECT_EQ(protocol->providerBundleIdentifier, kExtensionBundleIdentifier);
  ASSERT_TRUE(protocol->providerConfiguration);
  EXPECT_EQ(json(*protocol->providerConfiguration),
            json({{"vlessConfig", kServer}, {"xrayConfig", ""}, {"healthSocksPort", 10808}}));
  EXPECT_EQ(protocol->designatedRequirement,
            designatedRequirement(platform::productSettings().signingTeamIdentifier));
  for (size_t untouched : {0u, 2u}) {
    EXPECT_EQ(loaded.managers[untouched]->localizedDescription(),
              untouched == 0 ? "Other VPN" : "second");
    EXPECT_FALSE(loaded.managers[untouched]->isEnabled());
  }
}

// ---- activate -----------------------------------------------------------------------------------

TEST_F(ControlTool, ActivateWaitsForApprovalAndDecidesReplacementsByVersion) {
  startService(/*autoApprove=*/false);

  // A refused approval is the request's failure: description, domain and code.
  ToolProcess denied = start({"activate"});
  auto deniedEvent = denied.nextLine();
  ASSERT_TRUE(deniedEvent);
  ASSERT_EQ(*deniedEvent, json({{"event", "needs-approval"}}));
  EXPECT_EQ(platformctl({"deny", kExtensionBundleIdentifier}), 0);
  Finished deniedResult = denied.finish();
  EXPECT_TRUE(wellFormedOutput(deniedResult));
  ASSERT_EQ(deniedResult.lines.size(), 2u) << deniedResult.output;
  json failure = json::parse(deniedResult.lines.back());
  EXPECT_EQ(failure["ok"], false);
  EXPECT_TRUE(std::regex_match(failure.value("error", ""),
                               std::regex(R"(.+ \(com\.vantorq\.platform\.systemextension \d+\))")))
      << failure;
  EXPECT_EQ(deniedResult.exitCode, 1);
  EXPECT_TRUE(installedExtensions().empty());

  // Approval events come first, the result line last.
  ToolProcess approved = start({"activate"});
  auto event = approved.nextLine();
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, json({{"event", "needs-approval"}}));
  EXPECT_EQ(platformctl({"approve", kExtensionBundleIdentifier}), 0);
  Finished finished = approved.finish();
  EXPECT_TRUE(wellFormedOutput(finished));
  EXPECT_EQ(finished.errors, "");
  ASSERT_EQ(finished.lines.size(), 2u) << finished.output;
  EXPECT_EQ(json::parse(finished.lines.back()), json({{"ok", true}, {"status", "activated"}}));
  EXPECT_EQ(finished.exitCode, 0);
  ASSERT_EQ(installedExtensions().size(), 1u);
  const json installed = installedExtensions()[0];

  // The installed copy again: the same versions are left alone.
  expectResult(run({"activate"}),
               {{"ok", false},
                {"error", std::string("request canceled (") + kSystemExtensionDomain + " 11)"}});
  EXPECT_EQ(installedExtensions()[0], installed);

  // A copy whose short version alone differs replaces it; activate finds it beside its own
  // bundle.
  platform::testing::ScopedEnvironment noDirectory("VANTORQ_SYSTEM_EXTENSIONS_DIR", std::nullopt);
  ToolProcess replacing = start({"activate"}, Parent::launcher,
                                relocatedToolWithExtension("newer", {{"shortVersion", "9.9.9"}}));
  expectResult(replacing.finish(), {{"ok", true}, {"status", "activated"}});
  ASSERT_EQ(installedExtensions().size(), 1u);
  EXPECT_EQ(installedExtensions()[0]["shortVersion"], "9.9.9");
  EXPECT_EQ(installedExtensions()[0]["bundleVersion"], installed["bundleVersion"]);

  // So does one whose bundle version alone differs.
  ToolProcess rebuilt =
      start({"activate"}, Parent::launcher,
            relocatedToolWithExtension("rebuilt", {{"shortVersion", "9.9.9"}, {"version", "99"}}));
  expectResult(rebuilt.finish(), {{"ok", true}, {"status", "activated"}});
  EXPECT_EQ(installedExtensions()[0]["bundleVersion"], "99");
}

// ---- a tunnel's life ----------------------------------------------------------------------------

TEST_F(ControlTool, ATunnelFromConnectToDisconnectAsStatusAndWatchSeeIt) {
  startService();
  expectResult(run({"activate"}), {{"ok", true}, {"status", "activated"}});

  // A server the provider refuses: the tunnel ends with an error, which status reports in full.
  expectResult(run({"connect"}, connectInput("vless://not-a-server")),
               {{"ok", true}, {"status", "starting"}});
  auto manager = onlyConfiguration();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(eventually(
      [&] { return platform::service::testing::lastDisconnectError(manager).has_value(); },
      kPatience));
  ASSERT_TRUE(reaches(manager, VpnStatus::disconnected));
  auto startError = platform::service::testing::lastDisconnectError(manager);
  ASSERT_TRUE(startError);
  ASSERT_TRUE(startError->failureReason) << startError->text();
  expectResult(
      run({"status"}),
      {{"ok", true},
       {"status", "disconnected"},
       {"error", startError->domain + ":" + std::to_string(startError->code) + " " +
                     startError->localizedDescription + " | " + *startError->failureReason}});

  // watch begins with the disconnection and its error, without the reason.
  ToolProcess watch = start({"watch"});
  auto first = watch.nextLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, json({{"status", "disconnected"},
                          {"deliberate", false},
                          {"error", startError->domain + ":" + std::to_string(startError->code) +
                                        " " + startError->localizedDescription}}));

  // A second connect reuses the configuration with the new server.
  expectResult(run({"connect"}, connectInput(kServer)), {{"ok", true}, {"status", "starting"}});
  auto reused = onlyConfiguration();
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->identifier(), manager->identifier());
  EXPECT_EQ(tunnelProtocol(reused)->providerConfiguration,
            (ProviderDictionary{{"vlessConfig", kServer}}));

  // watch reports each change once, up to connected.
  std::vector<json> seen;
  for (;;) {
    auto line = watch.nextLine();
    ASSERT_TRUE(line) << "watch ended before the tunnel connected";
    seen.push_back(*line);
    if (line->value("status", "") == "connected") break;
  }
  expectResult(run({"status"}), {{"ok", true}, {"status", "connected"}});

  // A new extension version while the tunnel runs completes when the tunnel ends.
  {
    platform::testing::ScopedEnvironment noDirectory("VANTORQ_SYSTEM_EXTENSIONS_DIR", std::nullopt);
    ToolProcess newer = start({"activate"}, Parent::launcher,
                              relocatedToolWithExtension("newer", {{"shortVersion", "9.9.9"}}));
    expectResult(newer.finish(), {{"ok", true}, {"status", "willCompleteAfterReboot"}});
  }

  // Nothing answers the egress probes here: the engine is relaunched, the check fails. This takes
  // more than three of watch's poll periods, in which watch must print nothing.
  expectResult(run({"restart-engine"}),
               {{"ok", false}, {"status", "failed"}, {"error", "engine restart failed"}});

  expectResult(run({"disconnect"}), {{"ok", true}, {"status", "stopping"}});
  for (;;) {
    auto line = watch.nextLine();
    ASSERT_TRUE(line) << "watch ended before the tunnel stopped";
    seen.push_back(*line);
    if (line->value("status", "") == "disconnected") break;
  }
  EXPECT_EQ(seen.back(), json({{"status", "disconnected"}, {"deliberate", true}}));
  // The stop asked for leaves no error behind.
  expectResult(run({"status"}), {{"ok", true}, {"status", "disconnected"}});

  Finished watched = watch.finish();
  EXPECT_TRUE(wellFormedOutput(watched));
  EXPECT_EQ(watched.exitCode, 0);
  EXPECT_EQ(watched.errors, "");
  EXPECT_EQ(watched.lines.size(), seen.size() + 1) << watched.output;  // nothing after the last
  std::string previous = "disconnected";
  for (const auto& line : seen) {
    EXPECT_FALSE(line.contains("ok")) << line;
    const std::string status = line.value("status", "");
    EXPECT_NE(status, previous) << "reported twice: " << watched.output;
    previous = status;
  }
}

TEST_F(ControlTool, RestartEngineWhileConnectingSendsNothing) {
  startService();
  // A signed extension that never gets its tunnel going.
  platform::testing::ScopedEnvironment stalling("VANTORQ_SYSTEM_EXTENSIONS_DIR",
                                                VPNCTL_STALLING_EXTENSIONS);
  expectResult(run({"activate"}), {{"ok", true}, {"status", "activated"}});
  expectResult(run({"connect"}, connectInput(kServer)), {{"ok", true}, {"status", "starting"}});
  expectResult(run({"status"}), {{"ok", true}, {"status", "connecting"}});
  expectResult(run({"restart-engine"}), {{"ok", false}, {"error", "not connected"}});
  expectResult(run({"status"}), {{"ok", true}, {"status", "connecting"}});
}

// ---- reset --------------------------------------------------------------------------------------

TEST_F(ControlTool, ResetRemovesEveryConfigurationOfThisSystemOnly) {
  startService();
  auto foreign = savedConfiguration("com.example.OtherTunnel", "Other VPN");
  for (const char* name : {"one", "two", "three"}) {
    savedConfiguration(kExtensionBundleIdentifier, name);
  }
  expectResult(run({"reset"}), {{"ok", true}, {"status", "removed"}});
  auto loaded = loadAll();
  ASSERT_EQ(loaded.managers.size(), 1u);
  EXPECT_EQ(loaded.managers[0]->identifier(), foreign->identifier());
  expectResult(run({"reset"}), {{"ok", true}, {"status", "none"}});
}

// A service that can no longer store configurations (its state directory is gone): connect and
// reset report the step that failed, and nothing they were asked to change is lost.
TEST_F(ControlTool, AServiceThatCannotStoreRefusesTheSaveAndTheRemoval) {
  startService();
  savedConfiguration(kExtensionBundleIdentifier, "kept");
  fs::remove_all(directories_.state);
  const std::string cannotStore = "The VPN configuration could not be stored";
  expectResult(run({"connect"}, connectInput(kServer)),
               {{"ok", false}, {"error", "saveToPreferences: " + cannotStore}});
  expectResult(run({"reset"}), {{"ok", false}, {"error", "removeFromPreferences: " + cannotStore}});
  auto configuration = onlyConfiguration();
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->localizedDescription(), "kept");
}

}  // namespace
}  // namespace vpnctl::testing
