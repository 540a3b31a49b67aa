// The platform service as tests run it: the real vantorq-platformd on a socket and state
// directory of the test's own, with its log lines collected; and blocking wrappers of the client
// library's operations.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_environment.h"
#include "platform/vpn_manager.h"

namespace platform::service::testing {

class ServiceProcess {
 public:
  struct Options {
    bool autoApprove = true;
    // A group that exists on every Debian machine, so tests can make members and strangers.
    std::string group = "nogroup";
    std::vector<std::string> extraArguments;
    // The bus the service asks logind on; none follows no sleep notices.
    std::optional<std::string> systemBus;
  };

  ServiceProcess(std::filesystem::path stateDirectory, std::filesystem::path socket,
                 Options options);
  ServiceProcess(std::filesystem::path stateDirectory, std::filesystem::path socket)
      : ServiceProcess(std::move(stateDirectory), std::move(socket), Options{}) {}
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the signal and waits for the process to end; returns its wait status.
  int stop(int signal = SIGTERM);
  bool running() const { return pid_ > 0; }
  // Everything the service logged so far.
  std::string output() const;
  // Waits (bounded) until a log line contains `text`.
  bool waitForOutput(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  int outputFd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string output_;
};

// A state directory, a socket path, and VANTORQ_PLATFORM_SOCKET naming it for the client library.
struct ServiceDirectories {
  platform::testing::TemporaryDirectory directory;
  std::filesystem::path state = directory.path() / "state";
  std::filesystem::path socket = directory.path() / "platform.sock";
  platform::testing::ScopedEnvironment variable{"VANTORQ_PLATFORM_SOCKET", socket.string()};
};

// Blocking forms of the client library's calls.
struct LoadAllResult {
  std::vector<std::shared_ptr<vpn::TunnelProviderManager>> managers;
  std::optional<Error> error;
};
LoadAllResult loadAll();
std::optional<Error> save(const std::shared_ptr<vpn::TunnelProviderManager>& manager);
std::optional<Error> load(const std::shared_ptr<vpn::TunnelProviderManager>& manager);
std::optional<Error> remove(const std::shared_ptr<vpn::TunnelProviderManager>& manager);
std::optional<Error> lastDisconnectError(
    const std::shared_ptr<vpn::TunnelProviderManager>& manager);

// A configuration of this product, not yet saved.
std::shared_ptr<vpn::TunnelProviderManager> productConfiguration(ProviderDictionary configuration);

}  // namespace platform::service::testing
