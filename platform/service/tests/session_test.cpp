// Tunnel sessions end to end on one machine: the real service, the real signed extension bundle,
// activated and run as its own process, and the real client library.
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "fake_logind.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket.h"
#include "platform/system_extension_request.h"
#include "platform/testing/process_resources.h"
#include "raw_client.h"
#include "service_process.h"

namespace platform::service::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::testing::eventually;

constexpr const char* kBundleIdentifier = "com.vantorq.vpn.PacketTunnel";
constexpr auto kPatience = std::chrono::seconds(60);

// Records what an activation request hears and answers the replacement question as told.
class RecordingDelegate : public sysext::RequestDelegate {
 public:
  explicit RecordingDelegate(sysext::ReplacementAction answer) : answer_(answer) {}

  sysext::ReplacementAction actionForReplacingExtension(
      const sysext::ExtensionProperties& existing,
      const sysext::ExtensionProperties& replacement) override {
    std::lock_guard lock(mutex_);
    asked_ = true;
    existing_ = existing;
    replacement_ = replacement;
    return answer_;
  }
  void requestNeedsUserApproval() override {
    std::lock_guard lock(mutex_);
    ++approvalNotices_;
    changed_.notify_all();
  }
  void requestDidFinishWithResult(sysext::RequestResult result) override {
    std::lock_guard lock(mutex_);
    result_ = result;
    done_ = true;
    changed_.notify_all();
  }
  void requestDidFailWithError(const Error& error) override {
    std::lock_guard lock(mutex_);
    error_ = error;
    done_ = true;
    changed_.notify_all();
  }

  bool waitForApprovalNotice() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return approvalNotices_ > 0; });
  }
  bool waitUntilDone() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const sysext::ReplacementAction answer_;
  bool asked_ = false;
  sysext::ExtensionProperties existing_, replacement_;
  int approvalNotices_ = 0;
  bool done_ = false;
  std::optional<sysext::RequestResult> result_;
  std::optional<Error> error_;
};

std::shared_ptr<RecordingDelegate> activate(
    sysext::ReplacementAction answer = sysext::ReplacementAction::replace) {
  auto delegate = std::make_shared<RecordingDelegate>(answer);
  auto request = sysext::Request::activationRequest(kBundleIdentifier,
                                                    dispatch::Queue::create("test.activation"));
  request->setDelegate(delegate);
  sysext::Manager::shared().submitRequest(request);
  return delegate;
}

int platformctl(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  std::string command = VANTORQ_PLATFORMCTL_PATH;
  for (const auto& argument : arguments) command += " '" + argument + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json show() {
  std::string text;
  EXPECT_EQ(platformctl({"show"}, &text), 0);
  return json::parse(text, nullptr, false);
}

ProviderDictionary tunnelConfiguration() {
  // An address literal: the provider never asks the resolver, and nothing is ever sent to it.
  return {{"vlessConfig",
           "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@192.0.2.1:443?type=tcp&security=none#t"}};
}

// Records the status each change notice finds (a notice reads the status when it runs, so a
// passing state may be seen as the one after it).
class StatusLog {
 public:
  explicit StatusLog(const std::shared_ptr<vpn::TunnelProviderSession>& connection)
      : token_(vpn::addStatusObserver(connection, dispatch::Queue::create("test.status"),
                                      [this](std::shared_ptr<vpn::TunnelProviderSession> changed) {
                                        std::lock_guard lock(mutex_);
                                        seen_.push_back(changed->status());
                                      })) {}
  ~StatusLog() { vpn::removeStatusObserver(token_); }
  bool saw(VpnStatus status) const {
    return eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return std::find(seen_.begin(), seen_.end(), status) != seen_.end();
        },
        kPatience);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<VpnStatus> seen_;
  vpn::ObserverToken token_;
};

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0 && ::getpwnam("vantorq-tunnel") == nullptr) {
      GTEST_FAIL() << "the extension user vantorq-tunnel is missing: run scripts/setup.sh";
    }
    // The extension runs as its own user: it gets a group container it may write.
    if (passwd* user = ::getpwnam("vantorq-tunnel")) {
      ASSERT_EQ(::chown(container_.path().c_str(), user->pw_uid, user->pw_gid), 0);
    }
  }

  std::unique_ptr<ServiceProcess> startService(bool autoApprove = true) {
    ServiceProcess::Options options;
    options.autoApprove = autoApprove;
    return std::make_unique<ServiceProcess>(directories_.state, directories_.socket, options);
  }

  std::shared_ptr<vpn::TunnelProviderManager> savedConfiguration(ProviderDictionary configuration) {
    auto manager = productConfiguration(std::move(configuration));
    EXPECT_EQ(save(manager), std::nullopt);
    return manager;
  }

  static void expectActivated(const std::shared_ptr<RecordingDelegate>& delegate,
                              sysext::RequestResult expected) {
    ASSERT_TRUE(delegate->waitUntilDone());
    std::lock_guard lock(delegate->mutex_);
    ASSERT_EQ(delegate->error_, std::nullopt) << delegate->error_->text();
    EXPECT_EQ(delegate->result_, expected);
  }

  platform::testing::TemporaryGroupContainer container_;
  ServiceDirectories directories_;
};

TEST_F(Sessions, ActivationWaitsForApprovalAndAsksBeforeReplacing) {
  auto service = startService(/*autoApprove=*/false);

  auto denied = activate();
  ASSERT_TRUE(denied->waitForApprovalNotice());
  EXPECT_EQ(platformctl({"deny", kBundleIdentifier}), 0);
  ASSERT_TRUE(denied->waitUntilDone());
  ASSERT_TRUE(denied->error_);
  EXPECT_EQ(denied->error_->domain, kSystemExtensionErrorDomain);
  EXPECT_TRUE(show()["extensions"].empty());

  auto approved = activate();
  ASSERT_TRUE(approved->waitForApprovalNotice());
  EXPECT_EQ(platformctl({"approve", kBundleIdentifier}), 0);
  expectActivated(approved, sysext::RequestResult::completed);
  EXPECT_EQ(show()["extensions"][0]["bundleIdentifier"], kBundleIdentifier);

  // Installed already: the delegate decides, seeing both copies' versions.
  auto cancelled = activate(sysext::ReplacementAction::cancel);
  ASSERT_TRUE(cancelled->waitUntilDone());
  EXPECT_TRUE(cancelled->asked_);
  EXPECT_EQ(cancelled->existing_.bundleVersion, cancelled->replacement_.bundleVersion);
  EXPECT_FALSE(cancelled->existing_.bundleShortVersion.empty());
  ASSERT_TRUE(cancelled->error_);
  EXPECT_EQ(cancelled->error_->localizedDescription, "request canceled");
  EXPECT_EQ(cancelled->error_->code,
            static_cast<std::int64_t>(SystemExtensionErrorCode::requestCanceled));

  expectActivated(activate(sysext::ReplacementAction::replace), sysext::RequestResult::completed);
  EXPECT_EQ(platformctl({"approve", kBundleIdentifier}), 1);  // nothing waits any more
}

TEST_F(Sessions, BundlesThatAreNotTheProductsAreRefused) {
  auto service = startService();
  fs::path source =
      sysext::systemExtensionsDirectory() + "/" + kBundleIdentifier + ".systemextension";
  platform::testing::TemporaryDirectory bundles;
  platform::testing::ScopedEnvironment directory("VANTORQ_SYSTEM_EXTENSIONS_DIR",
                                                 bundles.path().string());
  fs::path copy = bundles.path() / (std::string(kBundleIdentifier) + ".systemextension");

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"executable changed",
       [&] {
         fs::copy(source, copy, fs::copy_options::recursive);
         std::ofstream(copy / "vantorq-packet-tunnel", std::ios::app) << "tampered";
       }},
      {"manifest changed",
       [&] {
         fs::copy(source, copy, fs::copy_options::recursive);
         std::ifstream input(copy / "manifest.json");
         json manifest = json::parse(input);
         manifest["shortVersion"] = "99.0";
         std::ofstream(copy / "manifest.json") << manifest.dump();
       }},
      {"unsigned",
       [&] {
         fs::copy(source, copy, fs::copy_options::recursive);
         fs::remove_all(copy / "_CodeSignature");
       }},
      {"an unsigned file beside the signed ones",
       [&] {
         fs::copy(source, copy, fs::copy_options::recursive);
         std::ofstream(copy / "libextra.so") << "not signed";
       }},
      {"a symbolic link inside",
       [&] {
         fs::copy(source, copy, fs::copy_options::recursive);
         fs::create_symlink("/etc/hostname", copy / "hostname");
       }},
      {"a FIFO inside",
       [&] {
         fs::copy(source, copy, fs::copy_options::recursive);
         ::mkfifo((copy / "pipe").c_str(), 0644);
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(copy);
    test.damage();
    auto delegate = activate();
    ASSERT_TRUE(delegate->waitUntilDone());
    ASSERT_TRUE(delegate->error_);
    EXPECT_EQ(delegate->error_->domain, kSystemExtensionErrorDomain);
    EXPECT_TRUE(show()["extensions"].empty());
  }
}

// An activation request as a raw client: the reply's error reason, or "installed".
std::string activateRaw(int fd, const std::string& identifier, const fs::path& path) {
  auto reply = requestOn(
      fd, {{"type", "activate"}, {"bundleIdentifier", identifier}, {"bundlePath", path.string()}});
  if (!reply) return "no reply";
  if (!reply->contains("error")) return "installed";
  return (*reply)["error"].value("reason", (*reply)["error"].value("description", ""));
}

TEST_F(Sessions, NothingOfABundleIsReadWithRootsRightsOrInstalledUnlessItIsAnExtension) {
  auto service = startService();
  const fs::path bundles = sysext::systemExtensionsDirectory();
  const fs::path signedBundle = bundles / (std::string(kBundleIdentifier) + ".systemextension");
  platform::testing::TemporaryDirectory scratch;

  // The control tool's application is signed by the same team, but is no extension: not where
  // it is, and not under an extension's name either.
  fs::path app = scratch.path() / "com.vantorq.vpn.systemextension";
  fs::copy(bundles / "vantorq-vpnctl.app", app, fs::copy_options::recursive);
  {
    ipc::Descriptor connection(connectTo(directories_.socket));
    EXPECT_NE(activateRaw(connection.get(), "com.vantorq.vpn", bundles / "vantorq-vpnctl.app")
                  .find("is not the folder of com.vantorq.vpn.systemextension"),
              std::string::npos);
    EXPECT_EQ(activateRaw(connection.get(), "com.vantorq.vpn", app),
              "its manifest registers no provider class");
  }
  EXPECT_TRUE(show()["extensions"].empty());

  if (::geteuid() != 0) return;
  // A member names a signed bundle kept where only root may look: the service reads nothing of
  // it, although root could.
  ::chmod(directories_.directory.path().c_str(), 0711);
  fs::path hidden = scratch.path() / "private";
  fs::create_directories(hidden);
  ::chmod(hidden.c_str(), 0700);
  fs::copy(signedBundle, hidden / signedBundle.filename(), fs::copy_options::recursive);
  group* members = ::getgrnam("nogroup");
  ASSERT_NE(members, nullptr);
  std::string answer = asUser(61000, members->gr_gid, {members->gr_gid}, [&] {
    ipc::Descriptor connection(connectTo(directories_.socket));
    return activateRaw(connection.get(), kBundleIdentifier, hidden / signedBundle.filename());
  });
  EXPECT_NE(answer.find("Permission denied"), std::string::npos) << answer;
  EXPECT_TRUE(show()["extensions"].empty());

  // A folder of the kernel's own as the bundle (reading some of its files never ends): refused,
  // and the service goes on serving. Mounted in a mount namespace of this thread's own, which
  // the service started next shares.
  service.reset();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    GTEST_SKIP() << "no mount namespace here";
  }
  fs::path tracing = scratch.path() / "kernel" / signedBundle.filename();
  fs::create_directories(tracing);
  if (::mount("tracefs", tracing.c_str(), "tracefs", 0, nullptr) != 0 &&
      ::mount("/proc/self", tracing.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "neither tracefs nor a bind mount of /proc can be made here";
  }
  service = startService();
  {
    ipc::Descriptor connection(connectTo(directories_.socket));
    receiveTimeout(connection.get(), std::chrono::seconds(120));
    answer = activateRaw(connection.get(), kBundleIdentifier, tracing);
    EXPECT_NE(answer.find("on a filesystem of the kernel's own"), std::string::npos) << answer;
    auto served = requestOn(connection.get(), {{"type", "loadAll"}}, 2);
    EXPECT_TRUE(served && !served->contains("error"));
  }
  ::umount2(tracing.c_str(), MNT_DETACH);
  EXPECT_EQ(WIFEXITED(service->stop()), true);
}

TEST_F(Sessions, ABundleFolderSwappedForALinkDuringTheCopyWritesNothingOutside) {
  auto service = startService();
  // The bundle's owner swaps its folder lib for a link to a folder of the same files as soon as
  // the service opens it. The bundle sits four levels below the test's folder, as the state
  // folder sits four levels above a copy: a name worked out through the link, taken from the
  // copy, would name a folder inside the state folder (as it could name /etc/cron.d).
  const fs::path top = directories_.directory.path();
  const fs::path bundle =
      top / "a" / "b" / "c" / (std::string(kBundleIdentifier) + ".systemextension");
  const fs::path linked = top / "x" / "lib";
  const fs::path target = directories_.state / "x" / "lib";
  for (const auto& folder : {bundle / "lib", linked, target}) fs::create_directories(folder);
  for (int i = 0; i < 900; ++i) {
    for (const auto& folder : {bundle / "lib", linked}) {
      std::ofstream(folder / ("f" + std::to_string(i))) << "the bundle owner's content";
    }
  }
  ::symlink(linked.c_str(), (top / "link").c_str());
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (bundle / "lib").c_str(), IN_OPEN), 0);
  std::thread swapper([&] {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 60000) != 1) return;  // bounded: the copy never opened it
    ::rename((bundle / "lib").c_str(), (top / "parked").c_str());
    ::rename((top / "link").c_str(), (bundle / "lib").c_str());
  });
  ipc::Descriptor connection(connectTo(directories_.socket));
  std::string answer = activateRaw(connection.get(), kBundleIdentifier, bundle);
  swapper.join();
  ::close(watch);
  EXPECT_TRUE(fs::is_symlink(bundle / "lib")) << "the service never opened lib: " << answer;
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_TRUE(show()["extensions"].empty());
}

TEST_F(Sessions, ARequestAskedAgainReplacesTheWaitingCopy) {
  auto service = startService(/*autoApprove=*/false);
  std::vector<std::shared_ptr<RecordingDelegate>> requests;
  for (int i = 0; i < 11; ++i) {
    requests.push_back(activate());
    ASSERT_TRUE(requests.back()->waitForApprovalNotice());
  }
  // One copy waits, the newest; the earlier requests wait with it.
  const fs::path versions = directories_.state / "extensions" / kBundleIdentifier / "versions";
  EXPECT_EQ(platform::testing::countEntries(versions.c_str()), 1u);
  EXPECT_EQ(platformctl({"approve", kBundleIdentifier}), 0);
  for (const auto& request : requests) expectActivated(request, sysext::RequestResult::completed);
  EXPECT_EQ(platform::testing::countEntries(versions.c_str()), 1u);
}

TEST_F(Sessions, StatusNoticesReachOnlyTheConfigurationsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a member";
  auto service = startService();
  expectActivated(activate(), sysext::RequestResult::completed);
  ::chmod(directories_.directory.path().c_str(), 0711);
  group* members = ::getgrnam("nogroup");
  ASSERT_NE(members, nullptr);
  // A member listens for status changes until told to look.
  int subscribed[2], look[2];
  ASSERT_EQ(::pipe(subscribed), 0);
  ASSERT_EQ(::pipe(look), 0);
  std::promise<std::string> heard;
  std::thread member([&] {
    heard.set_value(asUser(61001, members->gr_gid, {members->gr_gid}, [&] {
      ipc::Descriptor connection(connectTo(directories_.socket));
      requestOn(connection.get(), {{"type", "subscribe"}});
      (void)!::write(subscribed[1], "s", 1);
      char byte;
      (void)!::read(look[0], &byte, 1);
      std::string notices;
      requestOn(connection.get(), {{"type", "loadAll"}}, 2,
                [&](const json& notice) { notices += notice.dump(); });
      return notices.empty() ? std::string("nothing") : notices;
    }));
  });
  char byte;
  ASSERT_EQ(::read(subscribed[0], &byte, 1), 1);
  // Root's tunnel comes and goes meanwhile.
  auto manager = savedConfiguration(tunnelConfiguration());
  StatusLog statuses(manager->connection());
  ASSERT_EQ(manager->connection()->startVPNTunnel(std::nullopt), std::nullopt);
  ASSERT_TRUE(statuses.saw(VpnStatus::connected));
  manager->connection()->stopVPNTunnel();
  ASSERT_TRUE(statuses.saw(VpnStatus::disconnected));
  (void)!::write(look[1], "l", 1);
  member.join();
  EXPECT_EQ(heard.get_future().get(), "nothing");
  for (int fd : {subscribed[0], subscribed[1], look[0], look[1]}) ::close(fd);
}

TEST_F(Sessions, TunnelStartsAnswersMessagesAndStops) {
  auto service = startService();
  expectActivated(activate(), sysext::RequestResult::completed);
  auto manager = savedConfiguration(tunnelConfiguration());
  auto connection = manager->connection();
  StatusLog statuses(connection);

  ASSERT_EQ(connection->startVPNTunnel(tunnelConfiguration()), std::nullopt);
  ASSERT_TRUE(statuses.saw(VpnStatus::connected)) << service->output();
  // The provider's settings reached the platform.
  json state = show();
  // The extension keeps no root rights: it runs as its own user, in no group of the service's.
  if (passwd* user = ::getpwnam("vantorq-tunnel"); user && ::geteuid() == 0) {
    std::ifstream status("/proc/" + std::to_string(state["session"]["pid"].get<pid_t>()) +
                         "/status");
    std::string line, uids, groups;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) uids = line;
      if (line.starts_with("Groups:")) groups = line;
    }
    std::string uid = std::to_string(user->pw_uid);
    EXPECT_EQ(uids, "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(groups.find_first_not_of("Groups:\t "), std::string::npos) << groups;
  }
  ASSERT_EQ(state["network"].size(), 1u);
  EXPECT_EQ(state["network"].begin().value()["mtu"], 1420);

  std::promise<std::optional<std::vector<std::uint8_t>>> answered;
  std::string request = "status";
  ASSERT_EQ(connection->sendProviderMessage(
                std::vector<std::uint8_t>(request.begin(), request.end()),
                [&](std::optional<std::vector<std::uint8_t>> reply) { answered.set_value(reply); }),
            std::nullopt);
  auto reply = answered.get_future().get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "{\"running\":true,\"xrayStarted\":true}");

  // Sleep is answered once the provider is ready for it; the tunnel runs on after the wake.
  EXPECT_EQ(platformctl({"sleep"}), 0);
  EXPECT_EQ(platformctl({"wake"}), 0);
  EXPECT_EQ(connection->status(), VpnStatus::connected);

  // A new copy activated while the tunnel runs waits for the tunnel to end.
  expectActivated(activate(sysext::ReplacementAction::replace),
                  sysext::RequestResult::willCompleteAfterReboot);
  EXPECT_TRUE(show()["extensions"][0].contains("staged"));

  connection->stopVPNTunnel();
  ASSERT_TRUE(statuses.saw(VpnStatus::disconnected));
  EXPECT_EQ(lastDisconnectError(manager), std::nullopt);  // a stop asked for is no error
  EXPECT_TRUE(eventually([] { return !show()["extensions"][0].contains("staged"); }, kPatience));
  EXPECT_TRUE(eventually([] { return show()["network"].empty(); }, kPatience));
}

// Asks the service as a client of its own, as another program would, and returns the reply.
json requestAsAnotherClient(const fs::path& socket, json request) {
  ipc::Descriptor connection(connectTo(socket));
  if (!connection) return {{"error", "cannot connect"}};
  auto reply = requestOn(connection.get(), std::move(request));
  if (!reply) return {{"error", "no reply"}};
  return *reply;
}

TEST_F(Sessions, FailuresBecomeTheLastDisconnectErrorAndOutliveTheService) {
  auto service = startService();
  expectActivated(activate(), sysext::RequestResult::completed);

  // The provider refuses a start without a server: its own error is kept.
  auto empty = savedConfiguration({});
  StatusLog emptyStatuses(empty->connection());
  ASSERT_EQ(empty->connection()->startVPNTunnel(std::nullopt), std::nullopt);
  ASSERT_TRUE(emptyStatuses.saw(VpnStatus::disconnected));
  auto startError = lastDisconnectError(empty);
  ASSERT_TRUE(startError);
  EXPECT_EQ(startError->domain, "com.vantorq.vpn.PacketTunnel");

  // The extension dies while the tunnel runs.
  auto manager = savedConfiguration(tunnelConfiguration());
  StatusLog statuses(manager->connection());
  ASSERT_EQ(manager->connection()->startVPNTunnel(std::nullopt), std::nullopt);
  ASSERT_TRUE(statuses.saw(VpnStatus::connected));
  pid_t extension = show()["session"]["pid"].get<pid_t>();
  ASSERT_EQ(::kill(extension, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return manager->connection()->status() == VpnStatus::disconnected; },
                         kPatience));
  auto crash = lastDisconnectError(manager);
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->localizedDescription, "The VPN extension ended unexpectedly");
  EXPECT_EQ(crash->failureReason, "the extension process was killed by signal 9");

  // The service dies while the tunnel runs: no notice can come from it, yet a watcher learns
  // that the tunnel ended with it, and why.
  auto connection = manager->connection();
  ASSERT_EQ(connection->startVPNTunnel(std::nullopt), std::nullopt);
  ASSERT_TRUE(eventually([&] { return connection->status() == VpnStatus::connected; }, kPatience));
  service->stop(SIGKILL);
  ASSERT_TRUE(
      eventually([&] { return connection->status() == VpnStatus::disconnected; }, kPatience));
  auto lost = lastDisconnectError(manager);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->localizedDescription, "The VPN service stopped while the tunnel was running");

  // Once the service is back, its notices reach the watcher without this client asking for
  // anything: another program starts the tunnel. The errors outlived the service.
  service = startService();
  json started = requestAsAnotherClient(directories_.socket,
                                        {{"type", "start"}, {"identifier", manager->identifier()}});
  ASSERT_FALSE(started.contains("error")) << started.dump();
  EXPECT_TRUE(eventually([&] { return connection->status() == VpnStatus::connected; }, kPatience));
  EXPECT_EQ(lastDisconnectError(empty), startError);
  lost = lastDisconnectError(manager);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->failureReason, "the tunnel ended with an earlier run of the service");
  connection->stopVPNTunnel();
  EXPECT_TRUE(
      eventually([&] { return connection->status() == VpnStatus::disconnected; }, kPatience));
}

TEST_F(Sessions, StartingAnotherConfigurationStopsTheFirst) {
  auto service = startService();
  expectActivated(activate(), sysext::RequestResult::completed);
  auto first = savedConfiguration(tunnelConfiguration());
  auto second = savedConfiguration(tunnelConfiguration());
  StatusLog firstStatuses(first->connection());
  StatusLog secondStatuses(second->connection());

  ASSERT_EQ(first->connection()->startVPNTunnel(std::nullopt), std::nullopt);
  ASSERT_TRUE(firstStatuses.saw(VpnStatus::connected));
  ASSERT_EQ(second->connection()->startVPNTunnel(std::nullopt), std::nullopt);
  ASSERT_TRUE(secondStatuses.saw(VpnStatus::connected));
  EXPECT_EQ(first->connection()->status(), VpnStatus::disconnected);

  // Removing a configuration ends its tunnel.
  ASSERT_EQ(remove(second), std::nullopt);
  EXPECT_TRUE(eventually([] { return !show().contains("session"); }, kPatience));
  EXPECT_EQ(second->connection()->status(), VpnStatus::invalid);
}

// Counts what a process holds, from outside it.
std::size_t entriesOf(pid_t pid, const char* what) {
  return platform::testing::countEntries(("/proc/" + std::to_string(pid) + "/" + what).c_str());
}

std::size_t childrenOf(pid_t pid) {
  std::size_t children = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t parent;
    rest >> state >> parent;
    if (parent == pid) ++children;
  }
  return children;
}

TEST_F(Sessions, ManyStartsAndStopsLeaveNothingBehind) {
  auto service = startService();
  expectActivated(activate(), sysext::RequestResult::completed);
  auto manager = savedConfiguration(tunnelConfiguration());
  auto connection = manager->connection();
  auto cycle = [&] {
    ASSERT_EQ(connection->startVPNTunnel(std::nullopt), std::nullopt);
    ASSERT_TRUE(eventually([&] { return connection->status() == VpnStatus::connected; }, kPatience))
        << service->output();
    connection->stopVPNTunnel();
    ASSERT_TRUE(
        eventually([&] { return connection->status() == VpnStatus::disconnected; }, kPatience));
  };
  cycle();  // the first session settles whatever the service allocates once
  // Counted once that session is gone: its handles may outlive the disconnected notice a moment.
  ASSERT_TRUE(eventually([] { return !show().contains("session"); }, kPatience));
  const std::size_t descriptors = entriesOf(service->pid(), "fd");
  const std::size_t threads = entriesOf(service->pid(), "task");
  for (int i = 0; i < 200 && !HasFatalFailure(); ++i) cycle();
  // The disconnected notice may reach us just before the ended session's last handles close; and
  // the first count may have held the connection of the show() before it, not yet closed.
  EXPECT_TRUE(eventually([&] { return entriesOf(service->pid(), "fd") <= descriptors; }, kPatience))
      << entriesOf(service->pid(), "fd") << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(eventually([&] { return entriesOf(service->pid(), "task") == threads; }, kPatience))
      << entriesOf(service->pid(), "task") << " threads, " << threads << " before";
  EXPECT_EQ(childrenOf(service->pid()), 0u);
  EXPECT_EQ(lastDisconnectError(manager), std::nullopt);
}

// Runs a shell command; its standard output and error.
std::string shell(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Sessions, TheTunnelsNetworkComesAndGoesWithItsSessionEvenAfterCrashes) {
  passwd* user = ::getpwnam("vantorq-tunnel");
  if (::geteuid() != 0 || !user) GTEST_SKIP() << "the real network side needs root";
  // The machine's network as the tunnel finds it: an uplink with a default route.
  shell("ip link add vq-uplink type veth peer name vq-gateway");
  shell("ip link set vq-uplink up && ip link set vq-gateway up");
  shell("ip addr add 198.51.100.1/24 dev vq-uplink");
  shell("ip route add default via 198.51.100.254 dev vq-uplink");
  const fs::path resolver = directories_.directory.path() / "resolv.conf";
  const std::string original = "nameserver 198.51.100.53\n";
  std::ofstream(resolver) << original;
  const std::string asExtension = " uid " + std::to_string(user->pw_uid);

  auto service = startService();
  expectActivated(activate(), sysext::RequestResult::completed);
  auto manager = savedConfiguration(tunnelConfiguration());
  auto running = [&] {
    StatusLog statuses(manager->connection());
    ASSERT_EQ(manager->connection()->startVPNTunnel(std::nullopt), std::nullopt);
    ASSERT_TRUE(statuses.saw(VpnStatus::connected)) << service->output();
    EXPECT_NE(shell("ip -o link show vantorq0").find("mtu 1420"), std::string::npos);
    EXPECT_NE(shell("ip route get 203.0.113.9").find("dev vantorq0"), std::string::npos);
    // The server stays outside, for everyone, and the extension's own traffic too.
    EXPECT_NE(shell("ip route get 192.0.2.1").find("dev vq-uplink"), std::string::npos);
    std::string own = shell("ip route get 203.0.113.9" + asExtension);
    EXPECT_NE(own.find("dev vq-uplink"), std::string::npos) << own;
    EXPECT_NE(fileText(resolver).find("nameserver 1.1.1.1\nnameserver 8.8.4.4\n"),
              std::string::npos);
    EXPECT_EQ(show()["network"].begin().value()["device"], "vantorq0");
  };
  auto nothingLeft = [&] {
    EXPECT_TRUE(eventually([] { return ::if_nametoindex("vantorq0") == 0; }, kPatience));
    EXPECT_EQ(shell("ip rule show; ip -6 rule show").find("746"), std::string::npos);
    EXPECT_NE(shell("ip route get 203.0.113.9").find("dev vq-uplink"), std::string::npos);
    EXPECT_EQ(fileText(resolver), original);
  };

  running();
  manager->connection()->stopVPNTunnel();
  ASSERT_TRUE(eventually([&] { return manager->connection()->status() == VpnStatus::disconnected; },
                         kPatience));
  nothingLeft();

  // The extension is killed: the service undoes its network.
  running();
  ASSERT_EQ(::kill(show()["session"]["pid"].get<pid_t>(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return manager->connection()->status() == VpnStatus::disconnected; },
                         kPatience));
  nothingLeft();

  // The service itself is killed: its next start undoes what it left.
  running();
  service->stop(SIGKILL);
  EXPECT_NE(fileText(resolver), original);
  service = startService();
  nothingLeft();
  EXPECT_NE(service->output().find("restored"), std::string::npos) << service->output();
  shell("ip link del vq-uplink");
}

TEST_F(Sessions, LogindsSleepWaitsForTheProviderAndTheWakeFollows) {
  FakeLogind logind(directories_.directory.path());
  ServiceProcess::Options options;
  options.systemBus = logind.address();
  auto service = std::make_unique<ServiceProcess>(directories_.state, directories_.socket, options);
  ASSERT_TRUE(eventually([&] { return logind.inhibitorsHeld() == 1; }, kPatience))
      << service->output();

  // With no tunnel the sleep goes ahead at once.
  logind.announce(true);
  ASSERT_TRUE(eventually([&] { return logind.inhibitorsHeld() == 0; }, kPatience));
  logind.announce(false);
  ASSERT_TRUE(eventually([&] { return logind.inhibitorsHeld() == 1; }, kPatience));
  EXPECT_EQ(logind.inhibitorsGiven(), 2);

  expectActivated(activate(), sysext::RequestResult::completed);
  auto manager = savedConfiguration(tunnelConfiguration());
  StatusLog statuses(manager->connection());
  ASSERT_EQ(manager->connection()->startVPNTunnel(std::nullopt), std::nullopt);
  ASSERT_TRUE(statuses.saw(VpnStatus::connected)) << service->output();

  logind.announce(true);
  ASSERT_TRUE(eventually([&] { return logind.inhibitorsHeld() == 0; }, kPatience));
  logind.announce(false);
  ASSERT_TRUE(service->waitForOutput("the machine woke"));
  ASSERT_TRUE(eventually([&] { return logind.inhibitorsHeld() == 1; }, kPatience));
  // In order: the provider's sleep, its completion, then the machine may sleep, then the wake.
  const std::string output = service->output();
  std::size_t at = 0;
  for (const char* line : {"the machine sleeps", "the tunnel is ready for sleep",
                           "sleep delay released", "the machine woke"}) {
    SCOPED_TRACE(line);
    auto found = output.find(line, at);
    ASSERT_NE(found, std::string::npos) << output;
    at = found;
  }
  EXPECT_EQ(manager->connection()->status(), VpnStatus::connected);
  manager->connection()->stopVPNTunnel();
  ASSERT_TRUE(statuses.saw(VpnStatus::disconnected));
}

}  // namespace
}  // namespace platform::service::testing
