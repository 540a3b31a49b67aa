// The host application's messages: plain-text requests without framing, one reply each. "status"
// and "stats" are answered at once from the provider's state; "restartEngine" relaunches the
// engine and reports whether traffic gets out again; "switchServer:" moves the running tunnel to
// another server. Anything else comes back unchanged.
#include <atomic>
#include <cmath>
#include <functional>
#include <string_view>

#include "CompleteOnce.h"
#include "ConfigText.h"
#include "PacketTunnelProvider.h"

namespace {

using platform::dispatch::Queue;
using Reply = std::vector<std::uint8_t>;

constexpr std::string_view kSwitchServerPrefix = "switchServer:";

Reply replyOf(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

void PacketTunnelProvider::handleAppMessage(std::vector<std::uint8_t> message,
                                            MessageCompletion completion) {
  // Borrows the completion by reference, so it serves only answers given before this method
  // returns. The two queued requests move the completion into their own callback instead.
  auto reply = [&completion](Reply bytes) {
    if (completion) completion(std::move(bytes));
  };
  const std::string_view text(reinterpret_cast<const char*>(message.data()), message.size());
  if (!ConfigText::isValidUtf8(text)) {
    reply(std::move(message));
    return;
  }
  if (text.starts_with(kSwitchServerPrefix)) {
    // A copy, because the view points into the message, which is gone by the time the queued steps
    // run.
    const std::string uri(text.substr(kSwitchServerPrefix.size()));
    if (uri.empty()) {
      reply(replyOf("failed"));
      return;
    }
    switchTunnelToServer(uri, [completion = std::move(completion)](bool ok) {
      if (completion) completion(replyOf(ok ? "ok" : "failed"));
    });
    return;
  }
  // Commands without an argument must match the whole text, so "restartEngine" with a trailing
  // newline is echoed back.
  if (text == "restartEngine") {
    auto done = std::make_shared<CompleteOnce<bool>>(
        [completion = std::move(completion)](bool ok) {
          if (completion) completion(replyOf(ok ? "ok" : "failed"));
        },
        false);
    // Relaunching and then waiting for egress takes time, so it runs on the engine queue and not
    // on the caller's thread. If the step is dropped unrun, the false given above still answers
    // "failed".
    engineQueue_->async([weak = weakSelf(), done] {
      auto self = weak.lock();
      const bool ok = self && self->restartEngineForHost();
      // Released before the reply, so that a completion which lets the provider go does not leave
      // the last reference to die on this queue.
      self.reset();
      (*done)(ok);
    });
    return;
  }
  if (text == "status") {
    // The two flags are read one after the other, so during a start or stop the pair may mix two
    // moments.
    const std::string running = isRunning_.load() ? "true" : "false";
    const std::string started = xrayStarted_.load() ? "true" : "false";
    reply(replyOf("{\"running\":" + running + ",\"xrayStarted\":" + started + "}"));
    return;
  }
  if (text == "stats") {
    reply(statsReply());
    return;
  }
  reply(std::move(message));
}

std::vector<std::uint8_t> PacketTunnelProvider::statsReply() const {
  const auto counters = byteCounters();  // both from one locked moment
  std::uint64_t seconds = 0;
  // Zero or less means no connection time is set, and the reply then gives 0 seconds.
  if (const double connectedAt = tunnelConnectedAt_.load(); connectedAt > 0) {
    const double elapsed = std::trunc(clock_->now() - connectedAt);
    // A clock set back makes the difference negative, which must not reach the unsigned cast. From
    // 1000.0 to 1012.9 the result is 12.
    if (elapsed > 0) seconds = static_cast<std::uint64_t>(elapsed);
  }
  return replyOf("{\"uploadBytes\":" + std::to_string(counters.toEngine) +
                 ",\"downloadBytes\":" + std::to_string(counters.toHost) +
                 ",\"connectionSeconds\":" + std::to_string(seconds) + "}");
}

// Runs on the engine queue and holds it until the egress check ends. True needs both a successful
// relaunch and traffic getting out, so an engine that restarts but reaches nothing still reports
// failure.
bool PacketTunnelProvider::restartEngineForHost() {
  const auto uri = runningTunnelVlessUri();
  if (!uri) return false;
  if (!relaunchXray(*uri)) {
    vpnTunnelLog().error("host restartEngine: relaunch failed");
    return false;
  }
  // Recorded before the egress check, so the relaunch counts even when that check fails.
  recordEngineRelaunch(clock_->now());
  const bool egress = verifyEgress(timing_.hostRestartEgressDeadline);
  vpnTunnelLog().notice("host restartEngine: egress %{public}s", egress ? "ok" : "still failing");
  return egress;
}

// Goes from the engine queue to the main queue for the settings, then back to the engine queue for
// the relaunch. Each step holds the provider weakly and shares one completion, which answers false
// if the provider is gone or a step is dropped.
void PacketTunnelProvider::switchTunnelToServer(const std::string& vlessUri,
                                                std::function<void(bool)> completion) {
  auto done = std::make_shared<CompleteOnce<bool>>(std::move(completion), false);
  engineQueue_->async([weak = weakSelf(), vlessUri, done] {
    auto self = weak.lock();
    if (!self) {
      (*done)(false);
      return;
    }
    // Built here because resolving the new server's name may block, which the main queue must not
    // do.
    auto settings = self->buildNetworkSettings(vlessUri);
    self.reset();
    Queue::main()->async([weak, vlessUri, done, settings = std::move(settings)]() mutable {
      auto provider = weak.lock();
      if (!provider) {
        (*done)(false);
        return;
      }
      provider->setTunnelNetworkSettings(
          std::move(settings), [weak, vlessUri, done](std::optional<platform::Error> error) {
            // Refused settings end the switch before the engine is touched, so it is not
            // relaunched for the new server.
            if (error) {
              (*done)(false);
              return;
            }
            auto inner = weak.lock();
            if (!inner) {
              (*done)(false);
              return;
            }
            inner->engineQueue_->async([weak, vlessUri, done] {
              auto last = weak.lock();
              if (!last) {
                (*done)(false);
                return;
              }
              // Checked again because a stop may have begun during the hops: it clears the run
              // flag at once and later sets the descriptor to -1. The relaunch comes last, so it
              // is skipped unless both checks pass.
              const bool ok = last->isRunning_.load() && last->engineFd_.load() != -1 &&
                              last->relaunchXray(vlessUri);
              last.reset();
              (*done)(ok);
            });
          });
    });
  });
}
