#include "core/direct_outbounds.h"

#include "core/session.h"

namespace engine::core {
namespace {

class FreedomOutbound : public Outbound {
 public:
  FreedomOutbound(const FreedomConfig& config, OutboundContext& context)
      : config_(config), context_(context) {}

  std::function<void()> connect(const Destination& destination, ConnectHandler handler) override {
    struct Attempt {
      bool cancelled = false;
      CancelDial cancelDial;
    };
    auto attempt = std::make_shared<Attempt>();
    auto dial = [this, attempt, handler, destination](const std::error_code& error,
                                                      std::vector<asio::ip::address> addresses) {
      if (attempt->cancelled) return handler(asio::error::operation_aborted, "cancelled", nullptr);
      // The domain strategy is about names; a literal destination is dialled as it is.
      std::error_code literalError;
      asio::ip::make_address(destination.address, literalError);
      if (!error && literalError) {
        addresses = filterAddresses(std::move(addresses), strategyFilter());
      }
      if (error || addresses.empty()) {
        return handler(error ? error : std::error_code(asio::error::host_not_found),
                       "cannot resolve " + destination.address, nullptr);
      }
      attempt->cancelDial = dialTcp(
          context_.io, std::move(addresses), destination.port, config_.keepAlive,
          [handler, destination](const std::error_code& dialError,
                                 std::unique_ptr<TcpStream> stream) {
            if (dialError) {
              return handler(dialError,
                             "cannot connect to " + destination.address + ":" +
                                 std::to_string(destination.port) + ": " + dialError.message(),
                             nullptr);
            }
            handler({}, {}, std::move(stream));
          });
    };
    // Names go through the instance's DNS ("hosts", "queryStrategy"); literals resolve to
    // themselves, asynchronously, so the handler never runs inside connect().
    context_.resolve(destination.address, std::move(dial));
    return [attempt] {
      if (attempt->cancelled) return;
      attempt->cancelled = true;
      if (attempt->cancelDial) attempt->cancelDial();
    };
  }

 private:
  QueryStrategy strategyFilter() const {
    switch (config_.strategy) {
      case FreedomStrategy::useIpv4:
        return QueryStrategy::useIpv4;
      case FreedomStrategy::useIpv6:
        return QueryStrategy::useIpv6;
      default:
        return QueryStrategy::useIp;
    }
  }

  FreedomConfig config_;
  OutboundContext& context_;
};

class BlackholeOutbound : public Outbound {
 public:
  explicit BlackholeOutbound(OutboundContext& context) : context_(context) {}
  std::function<void()> connect(const Destination&, ConnectHandler handler) override {
    asio::post(context_.io, [handler = std::move(handler)] {
      handler(makeBlockedError(), "blocked by a blackhole outbound", nullptr);
    });
    return [] {};
  }

 private:
  OutboundContext& context_;
};

}  // namespace

std::unique_ptr<Outbound> makeFreedomOutbound(const FreedomConfig& config,
                                              OutboundContext& context) {
  return std::make_unique<FreedomOutbound>(config, context);
}

std::unique_ptr<Outbound> makeBlackholeOutbound(OutboundContext& context) {
  return std::make_unique<BlackholeOutbound>(context);
}

}  // namespace engine::core
