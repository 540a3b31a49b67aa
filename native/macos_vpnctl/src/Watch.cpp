// watch: a line for each change of the connection's status until standard input ends.
#include <unistd.h>

#include <cerrno>

#include "Commands.h"
#include "vpnctl/Output.h"
#include "vpnctl/Texts.h"

namespace vpnctl {
namespace {

using platform::VpnStatus;
using platform::dispatch::QualityOfService;
using platform::dispatch::Queue;
using platform::vpn::TunnelProviderManager;
using platform::vpn::TunnelProviderSession;

constexpr double kPollSeconds = 2.0;

struct WatchState;
// Holds the watch for the life of the process (the timer and the observer refer to it weakly).
std::shared_ptr<WatchState> gWatchKeepAlive;

// Touched only on the main queue.
struct WatchState {
  std::shared_ptr<TunnelProviderManager> manager;  // null: no configuration
  std::string lastReported;
};

void report(const std::shared_ptr<WatchState>& state) {
  std::shared_ptr<TunnelProviderSession> connection =
      state->manager ? state->manager->connection() : nullptr;
  const std::string name = connection ? statusName(connection->status()) : "invalid";
  if (name == state->lastReported) return;
  // Recorded before asking for the error: a disconnection whose line is dropped because the
  // status moved on meanwhile is not reported again.
  state->lastReported = name;
  if (!connection || name != "disconnected") return Emit({{"status", name}});
  connection->fetchLastDisconnectError([connection](auto error) {
    nlohmann::json line = {{"status", "disconnected"}, {"deliberate", !error}};
    if (error) line["error"] = watchDisconnectErrorText(*error);
    Queue::main()->async([connection, line] {
      if (connection->status() == VpnStatus::disconnected) Emit(line);
    });
  });
}

void poll(std::weak_ptr<WatchState> weak) {
  auto state = weak.lock();
  if (!state) return;
  report(state);
  Queue::main()->asyncAfter(kPollSeconds, [weak] { poll(weak); });
}

void exitAtEndOfInput() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    ExitQuietly();
  }
}

}  // namespace

void Watch() {
  WithManager([](auto manager) {
    Queue::main()->async([manager] {
      auto state = std::make_shared<WatchState>();
      state->manager = manager;
      gWatchKeepAlive = state;
      report(state);
      if (manager) {
        std::weak_ptr<WatchState> weak = state;
        platform::vpn::addStatusObserver(manager->connection(), Queue::main(), [weak](auto) {
          if (auto current = weak.lock()) report(current);
        });
        Queue::main()->asyncAfter(kPollSeconds, [weak] { poll(weak); });
      }
      // The reader blocks for good on a queue of its own.
      static const auto reader =
          Queue::create("com.vantorq.vpnctl.stdin", QualityOfService::utility);
      reader->async(exitAtEndOfInput);
    });
  });
}

}  // namespace vpnctl
