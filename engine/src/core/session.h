// What the inbounds share: the registry of live connections (so that closing an instance closes
// every socket), the dispatcher (routing, then the chosen outbound's connect), the relay between
// the two sides of a connection, and the access log. Everything here runs on the instance's
// event-loop thread, except AccessLog::write, which is thread-safe.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/outbound.h"
#include "core/routing.h"
#include "thread_annotations.h"

namespace engine::core {

class Session {
 public:
  virtual ~Session() = default;
  // Closes every socket of the session and cancels its timers; idempotent.
  virtual void close() = 0;
};

// Also gives memory back to the system after a load peak: once many sessions have ended, the
// allocator's free pages are released (malloc_trim), at most once per kTrimInterval, so that a
// burst of connections does not leave the process at its peak size for good.
class SessionRegistry {
 public:
  static constexpr size_t kTrimAfterEnded = 64;
  static constexpr std::chrono::seconds kTrimInterval{1};

  explicit SessionRegistry(asio::io_context& io) : trimTimer_(io) {}
  void add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  void closeAll();
  size_t size() const { return sessions_.size(); }

 private:
  void scheduleTrim();

  std::map<Session*, std::shared_ptr<Session>> sessions_;
  asio::steady_timer trimTimer_;
  std::chrono::steady_clock::time_point lastTrim_{};
  size_t peak_ = 0;  // the most sessions at once since the last trim
  bool trimPending_ = false;
};

// One line per accepted connection when the configuration names an access log file.
class AccessLog {
 public:
  explicit AccessLog(const std::string& path);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  bool enabled() const { return file_ != nullptr; }
  // The system's reason when the file could not be opened, else empty.
  const std::string& openFailure() const { return openFailure_; }
  void write(const std::string& line);

 private:
  std::string openFailure_;
  vantorq::Mutex mutex_;
  // Set at construction; lines are written under mutex_ so they never mix.
  std::FILE* file_ PT_GUARDED_BY(mutex_) = nullptr;
};

// An error an outbound reports when the connection is to be closed without an answer
// (blackhole, or the statistics endpoint this engine does not provide).
const std::error_category& dispatchCategory();
enum class DispatchError { blocked = 1 };
std::error_code makeBlockedError();
bool isBlocked(const std::error_code& error);

struct ConnectRequest {
  std::string inboundTag;
  Destination destination;
  asio::ip::tcp::endpoint source;  // for UDP too: only the address and port are used
  // When set, receives the chosen outbound's tag once routing has picked it, so that a caller
  // who gives up (the handshake time-out) can name the outbound it waited for.
  std::shared_ptr<std::string> routedTo;
  bool udp = false;
  // A DNS query from the tunnel: it must not leave outside the tunnel, so a route to a direct
  // outbound takes the default outbound instead (when that one is not direct too).
  bool dnsQuery = false;
};

// Routes a connection and asks the chosen outbound to connect. The handler runs once on the
// event-loop thread; the returned function cancels (the handler then sees operation_aborted or
// does not run). A failed connect is logged at warning, naming the outbound and the destination.
class Dispatcher {
 public:
  Dispatcher(const Router& router, std::map<std::string, std::unique_ptr<Outbound>>& outbounds,
             ResolveFunction resolve, AccessLog& access, Log& log, asio::io_context& io)
      : router_(router),
        outbounds_(outbounds),
        resolve_(std::move(resolve)),
        access_(access),
        log_(log),
        io_(io) {}
  std::function<void()> connect(const ConnectRequest& request, Outbound::ConnectHandler handler);
  // The same for UDP (request.udp is taken as set).
  std::function<void()> connectPacket(const ConnectRequest& request,
                                      Outbound::PacketConnectHandler handler);

 private:
  // Routes the request and runs `use` with the chosen outbound (nothing: the statistics
  // endpoint, which is not provided); the returned function cancels.
  using Use = std::function<std::function<void()>(Outbound* outbound)>;
  std::function<void()> route(const ConnectRequest& request, Use use,
                              std::function<void()> refused);

  const Router& router_;
  std::map<std::string, std::unique_ptr<Outbound>>& outbounds_;
  ResolveFunction resolve_;
  AccessLog& access_;
  Log& log_;
  asio::io_context& io_;
};

// Everything an inbound connection needs.
struct InboundEnvironment {
  asio::io_context& io;
  Log& log;
  Policy policy;
  SessionRegistry& sessions;
  Dispatcher& dispatcher;
};

// Relays bytes both ways between the client side and the outbound side until both directions
// ended, an error, the idle time-out (connIdle), or the half-closed time-outs (uplinkOnly once the
// server side has finished sending, downlinkOnly once the client side has). `firstUplink` is
// written to the server before anything else; when `uplinkLimit` is set, only that many further
// client bytes are forwarded and the rest is read and dropped.
//
// A direction holds its policy-sized buffer only while data flows: it waits for something to read
// without one, and gives it back after a read that did not fill it, so an idle tunnel holds no
// buffer at all.
class Relay : public Session, public std::enable_shared_from_this<Relay> {
 public:
  Relay(asio::io_context& io, StreamPtr client, StreamPtr server, const Policy& policy,
        SessionRegistry& sessions);
  void start(std::string firstUplink, std::optional<uint64_t> uplinkLimit = std::nullopt);
  void close() override;

  static constexpr size_t kMinBuffer = 2048;

 private:
  struct Direction {
    Stream* from = nullptr;
    Stream* to = nullptr;
    std::unique_ptr<uint8_t[]> buffer;  // only while data flows
    std::optional<uint64_t> left;       // bytes still to forward, when limited
    bool done = false;
  };
  void pump(Direction& direction);
  void read(Direction& direction);
  void finish(Direction& direction);
  void armTimer();

  StreamPtr client_;
  StreamPtr server_;
  Policy policy_;
  SessionRegistry& sessions_;
  asio::steady_timer timer_;
  Direction uplink_;
  Direction downlink_;
  std::string firstUplink_;
  size_t bufferBytes_;
  std::chrono::steady_clock::duration timeout_;
  std::chrono::steady_clock::time_point lastActivity_;
  bool closed_ = false;
};

std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace engine::core
