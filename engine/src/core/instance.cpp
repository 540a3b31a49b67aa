// An instance: one io_context run by one thread of its own. Starting reads the whole document and
// opens every listener and the TUN descriptor on the caller's thread, before the thread starts,
// so a refusal has nothing to stop. Closing closes everything on the event-loop thread, lets the
// aborted operations finish, and joins the thread.
#include <future>
#include <thread>

#include "core/config.h"
#include "core/direct_outbounds.h"
#include "core/inbounds.h"
#include "core/json_read.h"
#include "engine/engine.h"

namespace engine {
namespace {

using namespace core;

// How long closing waits for aborted operations (a name lookup in progress cannot be
// interrupted) before the loop is stopped with them still pending.
constexpr auto kDrainLimit = std::chrono::seconds(2);

class RunningInstance : public Instance {
 public:
  explicit RunningInstance(Config config)
      : work_(io_.get_executor()),
        config_(std::move(config)),
        log_(config_.log.level, config_.log.errorPath),
        access_(config_.log.accessPath),
        context_{io_, log_, makeResolver(io_, config_.dns)},
        dispatcher_(config_.router, outbounds_, context_.resolve, access_, log_, io_),
        sessions_(io_),
        environment_{io_, log_, config_.policy, sessions_, dispatcher_} {}

  ~RunningInstance() override { close(); }

  // Opens every part, or refuses with what could not be opened.
  Status open() {
    // A log the person asked for and will not find is a refusal, not a silent switch to stderr.
    if (!log_.openFailure().empty()) {
      return fail("log.error: cannot open " + inQuotes(config_.log.errorPath) + ": " +
                  log_.openFailure());
    }
    if (!access_.openFailure().empty()) {
      return fail("log.access: cannot open " + inQuotes(config_.log.accessPath) + ": " +
                  access_.openFailure());
    }
    for (const auto& outbound : config_.outbounds) {
      std::unique_ptr<Outbound> made;
      if (const auto* freedom = std::get_if<FreedomConfig>(&outbound.settings)) {
        made = makeFreedomOutbound(*freedom, context_);
      } else if (std::holds_alternative<BlackholeConfig>(outbound.settings)) {
        made = makeBlackholeOutbound(context_);
      } else {
        made = makeVlessOutbound(std::get<VlessOutboundSettings>(outbound.settings), context_);
      }
      if (!made) return fail("outbound " + inQuotes(outbound.tag) + ": cannot be created");
      outbounds_.emplace(outbound.tag, std::move(made));
    }
    for (const auto& inbound : config_.inbounds) {
      switch (inbound.kind) {
        case InboundKind::tun: {
          const auto fd = tunDescriptorFromEnvironment();
          if (!fd) return fail("inbound " + inQuotes(inbound.tag) + ": " + fd.error());
          TunInbound::Settings settings;
          settings.tag = inbound.tag;
          settings.mtu = inbound.mtu;
          settings.sniffHttp = inbound.sniffHttp;
          settings.sniffTls = inbound.sniffTls;
          settings.sniffQuic = inbound.sniffQuic;
          settings.routeOnly = inbound.routeOnly;
          settings.dns = inbound.tunDns;
          auto tun = TunInbound::open(environment_, std::move(settings), *fd);
          if (!tun) return tun.failure();
          tun_ = std::move(*tun);
          break;
        }
        case InboundKind::socks:
        case InboundKind::http: {
          auto listener = Listener::open(
              environment_, inbound.tag, {inbound.listen, inbound.port},
              inbound.kind == InboundKind::socks ? startSocksSession : startHttpSession);
          if (!listener) return listener.failure();
          listening_.push_back({inbound.tag, inbound.kind == InboundKind::socks ? "socks" : "http",
                                endpointText((*listener)->endpoint())});
          if (!(*listener)->endpoint().address().is_loopback()) {
            // Neither inbound offers authentication here.
            warnings_.push_back("inbound " + inbound.tag + ": listening on " +
                                listening_.back().address +
                                " without authentication: anyone who can reach this address "
                                "can use the proxy");
          }
          listeners_.push_back(std::move(*listener));
          break;
        }
        case InboundKind::door:
          // The statistics service behind this door is not provided, so nothing listens: a
          // client gets "connection refused" rather than a connection that never answers.
          config_.notes.push_back("inbound " + inbound.tag +
                                  ": dokodemo-door is accepted and left idle (nothing listens)");
          break;
      }
    }
    return {};
  }

  void run() {
    for (const auto& note : config_.notes) log_.info(note);
    for (const auto& warning : warnings_) log_.warning(warning);
    for (const auto& inbound : listening_) {
      log_.info("inbound " + inbound.tag + ": " + inbound.protocol + " listening on " +
                inbound.address);
    }
    for (auto& listener : listeners_) listener->startAccepting();
    if (tun_) tun_->startReading();
    thread_ = std::thread([this] {
      io_.run();
      drained_.set_value();
    });
    log_.info("engine: started with " + std::to_string(config_.inbounds.size()) + " inbounds and " +
              std::to_string(config_.outbounds.size()) + " outbounds");
  }

  std::vector<ListeningInbound> listening() const override { return listening_; }

  std::optional<std::string> close() override {
    if (closed_) return std::nullopt;
    closed_ = true;
    if (!thread_.joinable()) {
      closeParts();  // never ran: nothing is pending on the loop
      return std::nullopt;
    }
    auto drained = drained_.get_future();
    asio::post(io_, [this] { closeParts(); });
    work_.reset();
    if (drained.wait_for(kDrainLimit) != std::future_status::ready) {
      log_.warning("engine: operations still pending at close; stopping the loop");
      io_.stop();
    }
    thread_.join();
    log_.info("engine: closed");
    return std::nullopt;
  }

 private:
  void closeParts() {
    for (auto& listener : listeners_) listener->close();
    // The sessions first: the TUN inbound's close then gives back a stack with nothing in use.
    sessions_.closeAll();
    for (auto& [tag, outbound] : outbounds_) outbound->close();
    if (tun_) tun_->close();
  }

  // Destroyed last: pending handlers and every socket refer to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Constant after open().
  Config config_;
  Log log_;
  AccessLog access_;
  OutboundContext context_;
  std::map<std::string, std::unique_ptr<Outbound>> outbounds_;
  Dispatcher dispatcher_;
  // Touched only on the event-loop thread once run() was called.
  SessionRegistry sessions_;
  InboundEnvironment environment_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<ListeningInbound> listening_;  // constant after open()
  std::vector<std::string> warnings_;        // logged when the instance runs
  std::unique_ptr<TunInbound> tun_;
  // The caller's.
  std::thread thread_;
  std::promise<void> drained_;
  bool closed_ = false;
};

}  // namespace

StartOutcome startInstance(std::string_view format, std::string_view bytes) {
  if (format != "json") {
    return {nullptr, "unsupported configuration format " + inQuotes(std::string(format)) +
                         " (only \"json\")"};
  }
  try {
    auto config = readConfig(bytes);
    if (!config) return {nullptr, config.error()};
    auto instance = std::make_unique<RunningInstance>(std::move(*config));
    const Status opened = instance->open();
    if (!opened) return {nullptr, opened.error()};  // the destructor closes what was opened
    instance->run();
    return {std::move(instance), {}};
  } catch (const std::exception& failure) {
    return {nullptr, std::string("engine failed to start: ") + failure.what()};
  }
}

}  // namespace engine
