// The extension's side of the channel: serves the service's requests with the one provider of the
// process and ends the process when the service says "exit" or goes away.
//
// The link reads the channel on the session's queue (the platform's thread for the provider's
// entry points), so a request reaches the provider without a thread switch; the entry points
// return quickly and do long work on queues of their own. The session's state belongs to that
// queue. Each request gets one reply: the provider's completion
// answers it, and a completion the provider lets go of without calling answers with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/dispatch.h"
#include "platform/extension/channel_tunnel_host.h"
#include "platform/extension/service_link.h"
#include "platform/system_extension.h"

namespace platform::extension {

class ExtensionSession : public std::enable_shared_from_this<ExtensionSession> {
 public:
  // Ends the process with a status; tests record it instead.
  using ExitProcess = std::function<void(int status)>;

  // How long an ending process waits for a running tunnel's stop before it exits regardless.
  static constexpr double kStopBeforeExitSeconds = 20.0;

  static std::shared_ptr<ExtensionSession> create(ipc::Descriptor channel, ProviderFactory factory,
                                                  ExitProcess exitProcess,
                                                  PathMonitorFactory pathMonitors = nullptr);
  ~ExtensionSession();
  ExtensionSession(const ExtensionSession&) = delete;
  ExtensionSession& operator=(const ExtensionSession&) = delete;

  // Starts serving and greets the service with the "hello" notice.
  void start();

  const std::shared_ptr<ChannelTunnelHost>& host() const { return host_; }

  ExtensionSession(ipc::Descriptor channel, ProviderFactory factory, ExitProcess exitProcess,
                   PathMonitorFactory pathMonitors);

 private:
  class Reply;
  using Weak = std::weak_ptr<ExtensionSession>;

  // Runs `task` on the session's queue, if the session still exists by then. Completions and the
  // channel's handlers come through here, so the session is only ever held (and so released) on
  // its own queue, never on a provider's.
  static void later(const Weak& weak, const std::shared_ptr<dispatch::Queue>& queue,
                    std::function<void(ExtensionSession&)> task);

  // All on queue_.
  void handle(const ipc::Message& message);
  void startTunnel(const nlohmann::json& request, std::shared_ptr<Reply> reply);
  void stopTunnel(const nlohmann::json& request, std::shared_ptr<Reply> reply);
  void appMessage(const nlohmann::json& request, std::shared_ptr<Reply> reply);
  void sleep(const nlohmann::json& request, std::shared_ptr<Reply> reply);
  void wake();
  void finishSession(std::uint64_t generation);
  void end(const std::string& why);
  void exitNow();

  // Constant after construction.
  const ProviderFactory factory_;
  const ExitProcess exitProcess_;
  const std::shared_ptr<dispatch::Queue> queue_;
  const std::shared_ptr<ServiceLink> link_;
  const std::shared_ptr<ChannelTunnelHost> host_;

  // queue_ only.
  std::shared_ptr<TunnelProvider> provider_;
  bool tunnelActive_ = false;     // from an accepted start until its stop completes or it fails
  std::uint64_t generation_ = 0;  // counts accepted starts, so late completions of one are known
  bool ending_ = false;
  bool exited_ = false;
};

}  // namespace platform::extension
