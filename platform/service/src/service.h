// vantorq-platformd: the Linux platform's service. It owns the VPN configurations, starts one
// tunnel extension process per session and speaks to it over a private channel, tracks each
// configuration's connection status and last disconnect error, relays provider messages, and
// installs system extensions after their code signature is checked.
//
// Everything runs on one io_context thread: no member is touched from anywhere else.
//
// Clients are members of the service's group, and each is a user of its own: a configuration
// belongs to the user who saved it, and only that user (and root) sees, changes, starts or stops
// it. Nothing a client names is opened with root's rights (see bundle_import.h), and what the
// service holds for its clients is bounded per connection, per user and in total.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bundle_import.h"
#include "extension_process.h"
#include "extension_store.h"
#include "network_backend.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/socket.h"
#include "platform/tunnel_provider.h"
#include "platform/vpn_errors.h"
#include "state_store.h"

namespace platform::service {

struct ServiceOptions {
  std::filesystem::path socketPath = ipc::kDefaultServiceSocketPath;
  std::filesystem::path stateDirectory = "/var/lib/vantorq/platform";
  std::string group = "vantorq";
  std::string extensionUser = "vantorq-tunnel";
  bool autoApprove = false;
  // The program run, as the requesting client, to read a bundle it names (this one, started with
  // kReadBundleArgument).
  std::filesystem::path bundleReader = "/proc/self/exe";
};

// What the service holds for its clients. Received frames and unread replies are counted per
// connection, per user and in total; a connection that would go beyond is cut off.
struct ClientLimits {
  // Two of the largest replies: a client may ask again before it has read the first (the client
  // library reloads everything when it reconnects, for one).
  static constexpr std::size_t kQueuedBytesPerConnection =
      2 * (ipc::kMaxBodyBytes + ipc::kHeaderBytes) + 64 * 1024;
  static constexpr std::size_t kBytesPerUser = 40u * 1024 * 1024;
  static constexpr std::size_t kBytesInTotal = 128u * 1024 * 1024;
  static constexpr auto kFrameTimeLimit = std::chrono::seconds(5);
  static constexpr std::size_t kConnectionsPerUser = 64;
  static constexpr std::size_t kConnectionsInTotal = 512;
  // Bundles read at once, by all clients together (each client reads one at a time).
  static constexpr std::size_t kBundleReadsInTotal = 4;
};

class Service {
 public:
  Service(asio::io_context& io, ServiceOptions options, std::unique_ptr<BundleVerifier> verifier,
          std::unique_ptr<NetworkBackend> network);
  ~Service();

  // Creates the socket and starts accepting; the reason when it cannot.
  std::optional<std::string> start();
  // Ends the running session (if any) and stops accepting; `done` runs when all is quiet.
  void shutdown(std::function<void()> done);
  // The machine is about to sleep: the running provider's sleep, then `ready` (at once when no
  // tunnel runs, or when the session ends meanwhile).
  void prepareForSleep(std::function<void()> ready);
  // The machine woke: the running provider's wake.
  void wake();

 private:
  struct Client {
    std::uint64_t number = 0;
    std::shared_ptr<ipc::Channel> channel;
    Requester who;
    bool admin = false;
    bool subscribed = false;
  };

  struct PendingStart {
    std::string configuration;
    std::optional<ProviderDictionary> options;
  };

  struct Session {
    explicit Session(asio::io_context& io) : timer(io) {}
    std::string name;  // names the session to the network backend
    std::string configuration;
    uid_t owner = 0;  // the configuration's, kept for when it is removed while running
    std::string bundleIdentifier;
    std::optional<ProviderDictionary> options;
    pid_t pid = -1;
    std::unique_ptr<asio::posix::stream_descriptor> pidWatch;
    std::shared_ptr<ipc::Channel> channel;
    std::uint64_t nextRequest = 1;
    std::map<std::uint64_t, std::function<void(const nlohmann::json&)>> pending;
    bool helloSeen = false;
    bool started = false;   // the provider's start completed without an error
    bool stopping = false;  // a stop (or the end of a failed start) is under way
    bool exitSent = false;
    std::optional<Error> endError;     // what ended the session, kept as its disconnect error
    std::optional<PendingStart> next;  // a start that waits for this session to end
    asio::steady_timer timer;          // ends a process that does not stop in time
  };

  // A client's request, answered when the activation it waits for ends.
  struct Waiter {
    std::uint64_t client = 0;
    std::uint64_t request = 0;
  };

  struct Activation {
    std::uint64_t client = 0;
    std::uint64_t request = 0;
    uid_t requester = 0;
    std::string bundleIdentifier;
    std::filesystem::path version;
    BundleInfo info;
    bool awaitingApproval = false;  // else awaiting the client's replace decision
    // Earlier requests of the same user for the same extension, answered with this one.
    std::vector<Waiter> followers;
  };

  // A bundle being read for an activation request.
  struct BundleRead {
    std::uint64_t client = 0;
    std::uint64_t request = 0;
    uid_t requester = 0;
    std::string bundleIdentifier;
    std::shared_ptr<BundleImport> reading;
    std::vector<Waiter> followers;
  };

  void accept();
  void acceptLater(const asio::error_code& error);
  void admit(ipc::Descriptor socket);
  void onClientMessage(std::uint64_t client, ipc::Message message);
  void onClientClosed(std::uint64_t client);
  Client* client(std::uint64_t number);
  void replyTo(std::uint64_t client, nlohmann::json reply);

  // Requests from clients.
  void handleSave(Client& client, std::uint64_t id, const nlohmann::json& body);
  void handleStart(Client& client, std::uint64_t id, const nlohmann::json& body);
  void handleStop(Client& client, std::uint64_t id, const nlohmann::json& body);
  void handleSendMessage(Client& client, std::uint64_t id, const nlohmann::json& body);
  void handleActivate(Client& client, std::uint64_t id, const nlohmann::json& body);
  void onBundleRead(std::uint64_t number, std::optional<Error> failure);
  // Drops the requester's earlier work for `bundleIdentifier` (a bundle being read, a copy waiting
  // for a decision) and returns the requests that waited for it, to be answered with the new
  // one's outcome. A bundle of another identifier still being read for the requester is dropped
  // too, its requests answered at once.
  std::vector<Waiter> supersede(uid_t requester, const std::string& bundleIdentifier);
  // Answers a request and those it took over, each under its own id.
  void answerAll(std::uint64_t client, std::uint64_t request, const std::vector<Waiter>& followers,
                 nlohmann::json reply);
  void handleReplaceAnswer(Client& client, const nlohmann::json& body);
  void handleApproval(Client& client, std::uint64_t id, const nlohmann::json& body, bool approve);
  void handleSleep(Client& client, std::uint64_t id);
  nlohmann::json describe() const;

  // Sessions.
  std::optional<Error> launch(const std::string& configuration,
                              std::optional<ProviderDictionary> options);
  void onExtensionMessage(ipc::Message message);
  void onExtensionHello(const nlohmann::json& body);
  void sendToExtension(const char* type, nlohmann::json body,
                       std::function<void(const nlohmann::json&)> onReply);
  void beginStop(StopReason reason);
  void sendExit();
  // Ends the session's process by force unless it has ended within `limit`.
  void killAfter(Session& session, std::chrono::seconds limit);
  std::filesystem::path sessionMarkerPath() const;
  void markSession(const std::string& configuration);
  void unmarkSession();
  void recordSessionLostWithService();
  void onExtensionEnded();
  void finishActivation(Activation& activation, bool stage);

  void setStatus(const std::string& configuration, VpnStatus status,
                 std::optional<uid_t> owner = std::nullopt);
  VpnStatus statusOf(const std::string& configuration) const;
  // The configuration as `client` may see it: its own, or any for root; else none.
  const ipc::ConfigurationRecord* visible(const Client& client,
                                          const std::string& identifier) const;
  bool mayUse(const Client& client, const std::string& identifier) const;

  asio::io_context& io_;
  const ServiceOptions options_;
  std::unique_ptr<BundleVerifier> verifier_;
  std::unique_ptr<NetworkBackend> network_;
  StateStore state_;
  ExtensionStore extensions_;
  std::optional<ExtensionUser> extensionUser_;
  std::optional<std::string> extensionUserProblem_;
  std::optional<gid_t> groupId_;

  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  asio::steady_timer acceptRetry_;
  bool acceptFailing_ = false;  // logged once until an accept succeeds again
  std::shared_ptr<ipc::ByteBudget> clientBudget_;
  ipc::Descriptor bundleReader_;
  std::map<std::uint64_t, BundleRead> bundleReads_;  // by a number of the service's own
  std::map<std::uint64_t, Client> clients_;
  std::uint64_t nextClient_ = 1;
  std::map<std::string, VpnStatus> statuses_;
  std::unique_ptr<Session> session_;
  std::uint64_t sessionCounter_ = 0;
  std::map<std::uint64_t, Activation> activations_;  // by a number of the service's own
  std::uint64_t nextActivation_ = 1;
  std::function<void()> shutdownDone_;
};

}  // namespace platform::service
