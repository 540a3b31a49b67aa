// A provider message's round trip ("status": client library -> service -> tunnel extension ->
// back) against a bare Unix-socket echo of the same bytes, measured in one run. The ratio of the
// medians is the last line; the target is at most 3.
//
// Starts its own service on a temporary socket and runs a real tunnel session, so it needs the
// signed extension bundle from the build, and (for the engine's fixed health port) is best run in
// a network namespace of its own: scripts/own-network-namespace.sh build/bench/.../platform_roundtrip
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "platform/system_extension_request.h"
#include "platform/testing/process_resources.h"
#include "service_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace platform;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class Delegate : public sysext::RequestDelegate {
 public:
  sysext::ReplacementAction actionForReplacingExtension(const sysext::ExtensionProperties&,
                                                        const sysext::ExtensionProperties&) override {
    return sysext::ReplacementAction::replace;
  }
  void requestNeedsUserApproval() override {}
  void requestDidFinishWithResult(sysext::RequestResult) override { done.set_value(true); }
  void requestDidFailWithError(const Error& error) override {
    std::fprintf(stderr, "activation failed: %s\n", error.text().c_str());
    done.set_value(false);
  }
  std::promise<bool> done;
};

// Microseconds per round trip of `rounds` echoes over a socket pair, one thread answering.
double echoRoundTrip(int rounds, std::size_t bytes) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  std::thread echo([fd = pair[1], bytes] {
    std::vector<char> buffer(bytes);
    for (;;) {
      std::size_t got = 0;
      while (got < bytes) {
        ssize_t n = ::read(fd, buffer.data() + got, bytes - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (::write(fd, buffer.data(), bytes) != static_cast<ssize_t>(bytes)) return;
    }
  });
  std::vector<char> message(bytes, 's'), answer(bytes);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)!::write(pair[0], message.data(), bytes);
    std::size_t got = 0;
    while (got < bytes) got += static_cast<std::size_t>(::read(pair[0], answer.data() + got, bytes - got));
  }
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  ::close(pair[0]);
  echo.join();
  ::close(pair[1]);
  return micros;
}

double messageRoundTrip(const std::shared_ptr<vpn::TunnelProviderSession>& connection, int rounds) {
  const std::vector<std::uint8_t> request = {'s', 't', 'a', 't', 'u', 's'};
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    std::promise<void> answered;
    auto refusal = connection->sendProviderMessage(
        request, [&](std::optional<std::vector<std::uint8_t>>) { answered.set_value(); });
    if (refusal) {
      std::fprintf(stderr, "message refused: %s\n", refusal->text().c_str());
      std::exit(1);
    }
    answered.get_future().wait();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  platform::service::testing::ServiceDirectories directories;
  platform::testing::TemporaryGroupContainer container;
  if (passwd* user = ::getpwnam("vantorq-tunnel")) {
    (void)!::chown(container.path().c_str(), user->pw_uid, user->pw_gid);
  }
  platform::service::testing::ServiceProcess service(directories.state, directories.socket);

  auto delegate = std::make_shared<Delegate>();
  auto request = sysext::Request::activationRequest("com.vantorq.vpn.PacketTunnel",
                                                    dispatch::Queue::create("bench.activation"));
  request->setDelegate(delegate);
  sysext::Manager::shared().submitRequest(request);
  if (!delegate->done.get_future().get()) return 1;

  auto manager = platform::service::testing::productConfiguration(
      {{"vlessConfig",
        "vless://0b6fd5e3-9f0e-4c1a-8d2e-7a5c3b1f2e4d@192.0.2.1:443?type=tcp&security=none#b"}});
  if (auto error = platform::service::testing::save(manager)) return 1;
  auto connection = manager->connection();
  if (auto error = connection->startVPNTunnel(std::nullopt)) {
    std::fprintf(stderr, "start refused: %s\n", error->text().c_str());
    return 1;
  }
  if (!platform::testing::eventually(
          [&] { return connection->status() == VpnStatus::connected; },
          std::chrono::seconds(60))) {
    std::fprintf(stderr, "the tunnel did not connect:\n%s", service.output().c_str());
    return 1;
  }

  constexpr int kRounds = 2000;
  constexpr int kRepeats = 7;
  messageRoundTrip(connection, 200);  // warm up both sides
  echoRoundTrip(200, 35);
  std::vector<double> echoes, messages;
  for (int i = 0; i < kRepeats; ++i) {
    echoes.push_back(echoRoundTrip(kRounds, 35));
    messages.push_back(messageRoundTrip(connection, kRounds));
  }
  connection->stopVPNTunnel();
  std::printf("bare Unix-socket echo round trip:   %8.1f us (median of %d x %d)\n", median(echoes),
              kRepeats, kRounds);
  std::printf("provider message round trip:        %8.1f us\n", median(messages));
  std::printf("ratio message/echo: %.2f (target <= 3)\n", median(messages) / median(echoes));
  return 0;
}
