// vantorq-platformd: the platform service, run in the foreground (by systemd, or by hand).
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "bundle_import.h"
#include "bundle_verifier.h"
#include "linux_network_backend.h"
#include "logind_sleep.h"
#include "service.h"

namespace {

// Goes to stdout with status 0 for --help, and to stderr after an unknown option or a missing
// value.
const char* kUsage =
    "usage: vantorq-platformd [--socket PATH] [--state-dir DIR] [--group NAME]\n"
    "                         [--extension-user NAME] [--auto-approve]\n"
    "\n"
    "  --socket PATH          where clients connect (default /run/vantorq/platform.sock)\n"
    "  --state-dir DIR        configurations and installed extensions\n"
    "                         (default /var/lib/vantorq/platform)\n"
    "  --group NAME           members of this group may use the service (default vantorq)\n"
    "  --extension-user NAME  the tunnel extension runs as this user (default vantorq-tunnel)\n"
    "  --auto-approve         install extensions without waiting for approval\n"
    "  --network KIND         linux: the tunnel's device, routes and DNS (default when run as\n"
    "                         root); record: keep the settings without applying them\n"
    "  --dns KIND             auto: systemd-resolved when it runs, else the resolver file\n"
    "                         (default); file: always the resolver file\n"
    "  --resolver-file PATH   the resolver file replaced while a tunnel runs\n"
    "                         (default /etc/resolv.conf)\n"
    "  --system-bus ADDRESS   where logind is asked for sleep notices (default: the system bus)\n"
    "  --no-logind            follow no sleep notices (vantorq-platformctl sleep and wake "
    "remain)\n";

// The extension's own traffic is told apart by its user, so the backend needs its number.
std::unique_ptr<platform::service::NetworkBackend> makeNetworkBackend(
    bool apply, platform::service::LinuxNetworkOptions network,
    const platform::service::ServiceOptions& options) {
  // The recording backend only keeps the settings in memory, so neither the user lookup nor the
  // state directory matters to it.
  if (!apply) return std::make_unique<platform::service::RecordingNetworkBackend>();
  // getpwnam returns a pointer to static storage, so the number is copied out at once. An unknown
  // user leaves extensionUid empty instead of stopping the start.
  if (passwd* user = ::getpwnam(options.extensionUser.c_str())) network.extensionUid = user->pw_uid;
  // Copied after parsing has finished, so the resolver backup follows --state-dir wherever that
  // option stood on the command line.
  network.stateDirectory = options.stateDirectory;
  return std::make_unique<platform::service::LinuxNetworkBackend>(std::move(network));
}

}  // namespace

// Parses the options, builds the verifier, network backend and service, then runs them on one
// io_context until a signal arrives. Exit status 2 means bad usage, 1 that the service could not
// start, and 0 a normal stop or --help; a bundle read returns its own status.
int main(int argc, char** argv) {
  // Run by the service itself, as a client, to read a bundle that client named.
  if (argc == 3 && std::strcmp(argv[1], platform::service::kReadBundleArgument) == 0) {
    // Returns before any option is parsed, so this mode builds no service and opens no bus
    // connection.
    return platform::service::readBundleMain(argv[2]);
  }
  platform::service::ServiceOptions options;
  platform::service::LinuxNetworkOptions network;
  // Only the default: --network overrides it either way, so root can run with record and change
  // nothing on the system.
  bool applyNetwork = ::geteuid() == 0;
  bool followLogind = true;
  std::string systemBus;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Returns the argument after the option and moves i onto it, so the loop's own ++i then skips
    // it. With "--group staff" at positions 1 and 2, i becomes 2 here and the loop goes on at 3.
    // The next argument is taken as it stands, even if it begins with dashes; when there is none,
    // the process exits with status 2.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vantorq-platformd: %s needs a value\n%s", name, kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (argument == "--socket") {
      options.socketPath = value("--socket");
    } else if (argument == "--state-dir") {
      options.stateDirectory = value("--state-dir");
    } else if (argument == "--group") {
      options.group = value("--group");
    } else if (argument == "--extension-user") {
      options.extensionUser = value("--extension-user");
    } else if (argument == "--auto-approve") {
      options.autoApprove = true;
    } else if (argument == "--network") {
      std::string kind = value("--network");
      if (kind != "linux" && kind != "record") {
        std::fprintf(stderr, "vantorq-platformd: --network is linux or record\n");
        return 2;
      }
      applyNetwork = kind == "linux";
    } else if (argument == "--dns") {
      std::string kind = value("--dns");
      if (kind != "auto" && kind != "file") {
        std::fprintf(stderr, "vantorq-platformd: --dns is auto or file\n");
        return 2;
      }
      network.dns = kind == "file" ? platform::service::LinuxNetworkOptions::Dns::file
                                   : platform::service::LinuxNetworkOptions::Dns::automatic;
    } else if (argument == "--system-bus") {
      systemBus = value("--system-bus");
    } else if (argument == "--no-logind") {
      followLogind = false;
    } else if (argument == "--resolver-file") {
      network.resolverFile = value("--resolver-file");
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "vantorq-platformd: unknown option %s\n%s", argument.c_str(), kUsage);
      return 2;
    }
  }
  // Relative paths would depend on the directory the service was started in. An empty path counts
  // as relative, so an empty value is refused here as well.
  if (options.socketPath.is_relative() || options.stateDirectory.is_relative() ||
      network.resolverFile.is_relative()) {
    std::fprintf(stderr, "vantorq-platformd: the socket and state paths must be absolute\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  std::string verifierProblem;
  auto verifier = platform::service::makeSignatureVerifier(verifierProblem);
  if (!verifier) {
    // Configurations and running tunnels need no signature checks; activation says why it fails.
    std::fprintf(stderr, "vantorq-platformd: %s; no extension can be activated\n",
                 verifierProblem.c_str());
    // The service gets a verifier in either case; this one carries the reason along, so an
    // activation can report it.
    verifier = platform::service::makeRefusingVerifier(verifierProblem);
  }
  platform::service::Service service(io, options, std::move(verifier),
                                     makeNetworkBackend(applyNetwork, network, options));
  // A problem here ends the process before logind is contacted or the signal handlers are
  // installed.
  if (auto problem = service.start()) {
    std::fprintf(stderr, "vantorq-platformd: %s\n", problem->c_str());
    return 1;
  }
  // Declared after service because its callbacks hold a reference to it: locals are destroyed in
  // reverse order, so the sleep follower goes first.
  std::unique_ptr<platform::service::LogindSleep> sleep;
  if (followLogind) {
    std::string whyNot;
    // logind waits at most its own InhibitDelayMaxSec (5 s by default) anyway.
    sleep = platform::service::LogindSleep::start(
        io, systemBus, std::chrono::seconds(4),
        [&service](std::function<void()> ready) { service.prepareForSleep(std::move(ready)); },
        [&service] { service.wake(); }, whyNot);
    // Not fatal: the tunnel works without sleep notices, so the service only reports the reason
    // and runs on.
    if (!sleep) {
      std::fprintf(stderr,
                   "vantorq-platformd: %s; sleep and wake come only from "
                   "vantorq-platformctl\n",
                   whyNot.c_str());
    }
  }
  // The wait is armed once, so a second signal during shutdown does not start another one.
  // io.stop() runs only when the service calls back, which leaves the loop running for the
  // shutdown's own work.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const asio::error_code& error, int) {
    if (error) return;
    service.shutdown([&io] { io.stop(); });
  });
  // Blocks until io.stop(); the logind, timer and signal handlers all run on this thread, so they
  // never overlap.
  io.run();
  return 0;
}
