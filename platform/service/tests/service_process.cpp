#include "service_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "platform/testing/process_resources.h"

namespace platform::service::testing {

ServiceProcess::ServiceProcess(std::filesystem::path stateDirectory, std::filesystem::path socket,
                               Options options) {
  std::vector<std::string> arguments = {
      VANTORQ_PLATFORMD_PATH,  "--socket", socket.string(), "--state-dir",
      stateDirectory.string(), "--group",  options.group};
  // The tunnel's resolver settings go to a file of the test's own, never the machine's.
  arguments.insert(arguments.end(), {"--dns", "file", "--resolver-file",
                                     (stateDirectory.parent_path() / "resolv.conf").string()});
  if (options.systemBus) {
    arguments.insert(arguments.end(), {"--system-bus", *options.systemBus});
  } else {
    arguments.push_back("--no-logind");
  }
  if (options.autoApprove) arguments.push_back("--auto-approve");
  for (auto& extra : options.extraArguments) arguments.push_back(extra);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipeFds[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  outputFd_ = pipeFds[0];
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  });
  if (!waitForOutput("listening on")) {
    throw std::runtime_error("the service did not start: " + output());
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) stop(SIGTERM);
  if (reader_.joinable()) reader_.join();
  if (outputFd_ >= 0) ::close(outputFd_);
}

int ServiceProcess::stop(int signal) {
  int status = 0;
  if (pid_ <= 0) return status;
  ::kill(pid_, signal);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return status;
}

std::string ServiceProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool ServiceProcess::waitForOutput(const std::string& text) const {
  return platform::testing::eventually([&] { return output().find(text) != std::string::npos; },
                                       std::chrono::seconds(60));
}

namespace {

template <typename Call>
std::optional<Error> wait(Call call) {
  std::promise<std::optional<Error>> done;
  auto result = done.get_future();
  call([&done](std::optional<Error> error) { done.set_value(std::move(error)); });
  return result.get();
}

}  // namespace

LoadAllResult loadAll() {
  std::promise<LoadAllResult> done;
  auto result = done.get_future();
  vpn::TunnelProviderManager::loadAllFromPreferences(
      [&done](std::vector<std::shared_ptr<vpn::TunnelProviderManager>> managers,
              std::optional<Error> error) {
        done.set_value({std::move(managers), error});
      });
  return result.get();
}

std::optional<Error> save(const std::shared_ptr<vpn::TunnelProviderManager>& manager) {
  return wait([&](auto completion) { manager->saveToPreferences(completion); });
}
std::optional<Error> load(const std::shared_ptr<vpn::TunnelProviderManager>& manager) {
  return wait([&](auto completion) { manager->loadFromPreferences(completion); });
}
std::optional<Error> remove(const std::shared_ptr<vpn::TunnelProviderManager>& manager) {
  return wait([&](auto completion) { manager->removeFromPreferences(completion); });
}
std::optional<Error> lastDisconnectError(
    const std::shared_ptr<vpn::TunnelProviderManager>& manager) {
  return wait(
      [&](auto completion) { manager->connection()->fetchLastDisconnectError(completion); });
}

std::shared_ptr<vpn::TunnelProviderManager> productConfiguration(ProviderDictionary configuration) {
  auto protocol = std::make_shared<TunnelProviderProtocol>();
  protocol->providerBundleIdentifier = "com.vantorq.vpn.PacketTunnel";
  protocol->serverAddress = "Vantorq VPN";
  protocol->providerConfiguration = std::move(configuration);
  auto manager = vpn::TunnelProviderManager::create();
  manager->setProtocolConfiguration(protocol);
  manager->setLocalizedDescription("Vantorq VPN");
  manager->setEnabled(true);
  return manager;
}

}  // namespace platform::service::testing
