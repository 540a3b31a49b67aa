// The process's one connection to the platform service, shared by every configuration, connection
// and activation request. Connects on first use and again after the service went away.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/ipc/channel.h"
#include "platform/vpn_errors.h"
#include "platform/vpn_manager.h"
#include "thread_annotations.h"

namespace platform::vpn::detail {

class ServiceClient {
 public:
  using Handler = std::function<void(const nlohmann::json&)>;

  static ServiceClient& shared();

  // Sends a request (its "id" is set here). The handler runs once on the library's queue with
  // the reply, or with an error reply made here when the service cannot be reached or goes away.
  // Notices carrying the request's id go to `onNotice` (on the same queue) until the reply.
  std::uint64_t request(nlohmann::json body, Handler onReply, Handler onNotice = nullptr);
  // The same, waiting for the reply. Safe on any thread but the connection's own. Notices with the
  // request's id, before or after a reply that is not an error, go to `onNotice`.
  nlohmann::json requestAndWait(nlohmann::json body, Handler onNotice = nullptr);
  // Sends a notice; false when there is no connection.
  bool notify(const nlohmann::json& body);

  std::shared_ptr<dispatch::Queue> queue() const { return queue_; }

  VpnStatus status(const std::string& identifier);
  void recordStatus(const std::string& identifier, VpnStatus status);
  // Why the configuration's tunnel ended when it ended with the connection to the service; for a
  // client that cannot ask the service.
  std::optional<Error> lostWithService(const std::string& identifier);

  ObserverToken addObserver(std::shared_ptr<TunnelProviderSession> connection,
                            std::string identifier, std::shared_ptr<dispatch::Queue> queue,
                            std::function<void(std::shared_ptr<TunnelProviderSession>)> handler);
  void removeObserver(ObserverToken token);

 private:
  ServiceClient();

  struct Pending {
    Handler onReply;
    Handler onNotice;
    bool replied = false;
    std::shared_ptr<std::promise<nlohmann::json>> waiter;  // delivers on the connection's thread
    bool noticesAfterReply = false;  // a provider message: its answer follows the reply
    bool refreshesStatuses = false;  // a reload after a new connection: its statuses are recorded
  };
  struct Observer {
    std::weak_ptr<TunnelProviderSession> connection;
    std::string identifier;
    std::shared_ptr<dispatch::Queue> queue;
    std::function<void(std::shared_ptr<TunnelProviderSession>)> handler;
  };

  std::shared_ptr<ipc::Channel> channelLocked(std::optional<Error>& failure) REQUIRES(mutex_);
  void onMessage(const std::shared_ptr<ipc::Channel>& channel, ipc::Message message);
  void onClosed(const std::shared_ptr<ipc::Channel>& channel, const std::string& reason);
  void deliver(Pending& pending, nlohmann::json reply);
  void failPendingLocked(const Error& error) REQUIRES(mutex_);
  void setStatusLocked(const std::string& identifier, VpnStatus status) REQUIRES(mutex_);
  void serviceLostLocked(const std::string& reason) REQUIRES(mutex_);
  void reconnectLater() REQUIRES(mutex_);
  void reconnect();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  const std::shared_ptr<dispatch::Queue> queue_;
  std::atomic<std::uint64_t> nextId_{1};

  vantorq::Mutex mutex_;
  std::shared_ptr<ipc::Channel> channel_ GUARDED_BY(mutex_);
  std::optional<Error> refusal_ GUARDED_BY(mutex_);  // why the service turned this client away
  std::map<std::uint64_t, Pending> pending_ GUARDED_BY(mutex_);
  std::map<std::string, VpnStatus> statuses_ GUARDED_BY(mutex_);
  std::map<ObserverToken, Observer> observers_ GUARDED_BY(mutex_);
  std::map<std::string, Error> lostWithService_ GUARDED_BY(mutex_);
  bool reconnectScheduled_ GUARDED_BY(mutex_) = false;
  ObserverToken nextObserver_ GUARDED_BY(mutex_) = 1;
};

Error serviceUnavailable(std::string reason);
// The error of an error reply, if it is one.
std::optional<Error> replyError(const nlohmann::json& reply);

}  // namespace platform::vpn::detail
