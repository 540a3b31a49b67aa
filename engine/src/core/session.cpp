#include "core/session.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace engine::core {

void SessionRegistry::add(const std::shared_ptr<Session>& session) {
  sessions_[session.get()] = session;
  peak_ = std::max(peak_, sessions_.size());
}

void SessionRegistry::remove(Session* session) {
  sessions_.erase(session);
  if (!trimPending_ && peak_ >= sessions_.size() + kTrimAfterEnded) scheduleTrim();
}

void SessionRegistry::scheduleTrim() {
  trimPending_ = true;
  trimTimer_.expires_at(std::max(std::chrono::steady_clock::now(), lastTrim_ + kTrimInterval));
  trimTimer_.async_wait([this](const std::error_code& error) {
    trimPending_ = false;
    if (error) return;
    // Sessions that ended while the timer ran are counted in this trim.
    malloc_trim(0);
    lastTrim_ = std::chrono::steady_clock::now();
    peak_ = sessions_.size();
  });
}

void SessionRegistry::closeAll() {
  trimTimer_.cancel();
  std::vector<std::shared_ptr<Session>> live;
  for (auto& [pointer, session] : sessions_) live.push_back(session);
  sessions_.clear();
  for (auto& session : live) session->close();
}

AccessLog::AccessLog(const std::string& path) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "ae");
  if (file_ == nullptr) openFailure_ = std::strerror(errno);
}

AccessLog::~AccessLog() {
  if (file_ != nullptr) std::fclose(file_);
}

void AccessLog::write(const std::string& line) {
  if (file_ == nullptr) return;
  const std::string stamp = logTimestamp();
  vantorq::MutexLock lock(mutex_);
  std::fprintf(file_, "%s %s\n", stamp.c_str(), line.c_str());
  std::fflush(file_);
}

namespace {

class DispatchCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "engine.dispatch"; }
  std::string message(int) const override { return "connection blocked by routing"; }
};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

const std::error_category& dispatchCategory() {
  static const DispatchCategory category;
  return category;
}

std::error_code makeBlockedError() {
  return {static_cast<int>(DispatchError::blocked), dispatchCategory()};
}

bool isBlocked(const std::error_code& error) {
  return error == makeBlockedError();
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::function<void()> Dispatcher::connect(const ConnectRequest& request,
                                          Outbound::ConnectHandler handler) {
  // A failed connection is named by its outbound and destination, so it is seen by default.
  ConnectRequest routed = request;
  if (!routed.routedTo) routed.routedTo = std::make_shared<std::string>();
  return route(
      routed,
      [this, routed, handler](Outbound* outbound) {
        const Destination target = routed.destination;
        return outbound->connect(
            target, [this, tag = routed.routedTo, target, handler](
                        const std::error_code& error, const std::string& reason, StreamPtr stream) {
              if (error && error != asio::error::operation_aborted && !isBlocked(error)) {
                log_.warning("outbound " + *tag + ": " + destinationText(target) + ": " + reason);
              }
              handler(error, reason, std::move(stream));
            });
      },
      [this, handler] {
        asio::post(io_, [handler] {
          handler(makeBlockedError(), "statistics api not provided", nullptr);
        });
      });
}

std::function<void()> Dispatcher::connectPacket(const ConnectRequest& request,
                                                Outbound::PacketConnectHandler handler) {
  ConnectRequest udp = request;
  udp.udp = true;
  return route(
      udp,
      [request, handler](Outbound* outbound) {
        return outbound->connectPacket(request.destination, handler);
      },
      [this, handler] {
        asio::post(io_, [handler] {
          handler(makeBlockedError(), "statistics api not provided", nullptr);
        });
      });
}

std::function<void()> Dispatcher::route(const ConnectRequest& request, Use use,
                                        std::function<void()> refused) {
  struct State {
    bool cancelled = false;
    std::function<void()> cancelOutbound;
  };
  auto state = std::make_shared<State>();
  RouteQuery query;
  query.inboundTag = request.inboundTag;
  query.port = request.destination.port;
  query.udp = request.udp;
  query.source = request.source.address();
  query.sourcePort = request.source.port();
  std::error_code literalError;
  const auto literal = asio::ip::make_address(request.destination.address, literalError);
  if (literalError) {
    query.domain = lowered(request.destination.address);
  } else {
    query.ips.push_back(literal);
  }

  auto finish = [this, state, request, use, refused](std::optional<std::string> matched) {
    if (state->cancelled) return;
    std::string tag = matched.value_or(router_.defaultTag());
    auto found = outbounds_.find(tag);
    if (request.dnsQuery && found != outbounds_.end() && found->second->direct()) {
      const auto fallback = outbounds_.find(router_.defaultTag());
      if (fallback != outbounds_.end() && !fallback->second->direct()) {
        tag = router_.defaultTag();
        found = fallback;
      }
    }
    if (request.routedTo) *request.routedTo = tag;
    const auto& target = request.destination;
    const std::string host =
        target.address.find(':') != std::string::npos ? "[" + target.address + "]" : target.address;
    access_.write("from " + endpointText(request.source) + " accepted " +
                  (request.udp ? "udp:" : "tcp:") + host + ":" + std::to_string(target.port) +
                  " [" + request.inboundTag + " -> " + tag + "]");
    if (found == outbounds_.end()) {
      // Only the statistics endpoint ("api") may be routed without an outbound: its traffic is
      // closed, since it is not provided.
      return refused();
    }
    state->cancelOutbound = use(found->second.get());
  };

  const bool resolvable =
      !query.domain.empty() && router_.hasIpRules() && router_.strategy() != DomainStrategy::asIs;
  auto resolveThenMatch = [this, state, query, finish]() mutable {
    resolve_(query.domain,
             [this, state, query, finish](const std::error_code& error,
                                          std::vector<asio::ip::address> found) mutable {
               if (state->cancelled) return;
               if (!error)
                 query.ips = std::move(found);
               else
                 log_.debug("routing: cannot resolve " + query.domain + ": " + error.message());
               finish(router_.match(query));
             });
  };
  if (resolvable && router_.strategy() == DomainStrategy::ipOnDemand) {
    resolveThenMatch();
  } else {
    auto matched = router_.match(query);
    if (matched || !resolvable) {
      finish(matched);
    } else {
      resolveThenMatch();
    }
  }
  return [state] {
    if (state->cancelled) return;
    state->cancelled = true;
    if (state->cancelOutbound) state->cancelOutbound();
  };
}

Relay::Relay(asio::io_context& io, StreamPtr client, StreamPtr server, const Policy& policy,
             SessionRegistry& sessions)
    : client_(std::move(client)),
      server_(std::move(server)),
      policy_(policy),
      sessions_(sessions),
      timer_(io),
      bufferBytes_(std::max(policy.bufferBytes, kMinBuffer)),
      timeout_(policy.connIdle) {
  uplink_.from = downlink_.to = client_.get();
  uplink_.to = downlink_.from = server_.get();
}

void Relay::start(std::string firstUplink, std::optional<uint64_t> uplinkLimit) {
  uplink_.left = uplinkLimit;
  lastActivity_ = std::chrono::steady_clock::now();
  armTimer();
  firstUplink_ = std::move(firstUplink);
  if (firstUplink_.empty()) {
    pump(uplink_);
  } else {
    server_->asyncWrite(asio::buffer(firstUplink_),
                        [self = shared_from_this()](const std::error_code& error, size_t) {
                          if (self->closed_) return;
                          if (error) return self->close();
                          self->pump(self->uplink_);
                        });
  }
  pump(downlink_);
}

void Relay::pump(Direction& direction) {
  if (direction.buffer) return read(direction);  // the last read filled it: more is waiting
  direction.from->asyncWaitReadable(
      [self = shared_from_this(), &direction](const std::error_code& error) {
        if (self->closed_) return;
        if (error) return self->close();
        direction.buffer = std::make_unique_for_overwrite<uint8_t[]>(self->bufferBytes_);
        self->read(direction);
      });
}

void Relay::read(Direction& direction) {
  direction.from->asyncReadSome(
      asio::buffer(direction.buffer.get(), bufferBytes_),
      [self = shared_from_this(), &direction](const std::error_code& error, size_t size) {
        if (self->closed_) return;
        if (error == asio::error::eof) {
          direction.buffer.reset();
          return self->finish(direction);
        }
        if (error) return self->close();
        self->lastActivity_ = std::chrono::steady_clock::now();
        const bool full = size == self->bufferBytes_;
        size_t forward = size;
        if (direction.left) {
          forward = static_cast<size_t>(std::min<uint64_t>(*direction.left, size));
          *direction.left -= forward;
        }
        if (forward == 0) {
          if (!full) direction.buffer.reset();
          return self->pump(direction);
        }
        direction.to->asyncWrite(
            asio::buffer(direction.buffer.get(), forward),
            [self, &direction, full](const std::error_code& writeError, size_t) {
              if (self->closed_) return;
              if (writeError) return self->close();
              self->lastActivity_ = std::chrono::steady_clock::now();
              if (!full) direction.buffer.reset();
              self->pump(direction);
            });
      });
}

void Relay::finish(Direction& direction) {
  direction.done = true;
  direction.to->shutdownSend();
  if (uplink_.done && downlink_.done) return close();
  // Only one direction is left: it gets the shorter time-out that belongs to it.
  timeout_ = uplink_.done ? policy_.downlinkOnly : policy_.uplinkOnly;
  lastActivity_ = std::chrono::steady_clock::now();
  armTimer();
}

void Relay::armTimer() {
  // connIdle 0: no idle time-out while both directions are open.
  if (timeout_ == std::chrono::steady_clock::duration::zero() && !uplink_.done && !downlink_.done) {
    return;
  }
  timer_.expires_at(lastActivity_ + timeout_);
  timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (self->closed_ || error) return;
    if (std::chrono::steady_clock::now() >= self->lastActivity_ + self->timeout_) {
      return self->close();
    }
    self->armTimer();
  });
}

void Relay::close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  client_->close();
  server_->close();
  sessions_.remove(this);
}

}  // namespace engine::core
