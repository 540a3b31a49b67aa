#include "core/direct_outbounds.h"

#include "core/session.h"

namespace engine::core {
namespace {

// UDP straight to the destination from a connected socket of its own.
class FreedomPacketChannel final : public PacketChannel,
                                   public std::enable_shared_from_this<FreedomPacketChannel> {
 public:
  // Larger answers could not reach the tunnel's client in one packet anyway.
  static constexpr size_t kReceiveBuffer = 4096;

  explicit FreedomPacketChannel(asio::io_context& io) : socket_(io) {}

  Status open(const asio::ip::udp::endpoint& target) {
    std::error_code error;
    socket_.open(target.protocol(), error);
    if (!error) socket_.connect(target, error);
    if (error) return fail(error.message());
    return {};
  }

  void send(std::span<const uint8_t> datagram) override {
    if (!socket_.is_open()) return;
    std::error_code ignored;  // a full socket buffer drops the datagram, as a network would
    socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, ignored);
  }

  void start(ReceiveHandler handler) override {
    handler_ = std::move(handler);
    receive();
  }

  void close() override {
    handler_ = nullptr;
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void receive() {
    socket_.async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](const std::error_code& error) {
          if (!self->handler_) return;
          if (error) return std::exchange(self->handler_, nullptr)(error, {});
          std::array<uint8_t, kReceiveBuffer> buffer;
          std::error_code readError;
          const size_t size = self->socket_.receive(asio::buffer(buffer), 0, readError);
          // An ICMP error from an earlier send shows up here: the channel goes on.
          if (!readError) self->handler_({}, {buffer.data(), size});
          if (self->handler_) self->receive();
        });
  }

  asio::ip::udp::socket socket_;
  ReceiveHandler handler_;
};

class FreedomPacketHandle final : public PacketChannel {
 public:
  explicit FreedomPacketHandle(std::shared_ptr<FreedomPacketChannel> channel)
      : channel_(std::move(channel)) {}
  ~FreedomPacketHandle() override { channel_->close(); }
  void send(std::span<const uint8_t> datagram) override { channel_->send(datagram); }
  void start(ReceiveHandler handler) override { channel_->start(std::move(handler)); }
  void close() override { channel_->close(); }

 private:
  std::shared_ptr<FreedomPacketChannel> channel_;
};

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

  bool direct() const override { return true; }

  std::function<void()> connectPacket(const Destination& destination,
                                      PacketConnectHandler handler) override {
    auto cancelled = std::make_shared<bool>(false);
    context_.resolve(destination.address, [this, cancelled, handler, destination](
                                              const std::error_code& error,
                                              std::vector<asio::ip::address> addresses) {
      if (*cancelled) return handler(asio::error::operation_aborted, "cancelled", nullptr);
      std::error_code literalError;
      asio::ip::make_address(destination.address, literalError);
      if (!error && literalError)
        addresses = filterAddresses(std::move(addresses), strategyFilter());
      if (error || addresses.empty()) {
        return handler(error ? error : std::error_code(asio::error::host_not_found),
                       "cannot resolve " + destination.address, nullptr);
      }
      auto channel = std::make_shared<FreedomPacketChannel>(context_.io);
      if (auto opened = channel->open({addresses.front(), destination.port}); !opened) {
        return handler(asio::error::host_unreachable,
                       "cannot send to " + destination.address + ": " + opened.error(), nullptr);
      }
      handler({}, {}, std::make_unique<FreedomPacketHandle>(std::move(channel)));
    });
    return [cancelled] { *cancelled = true; };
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
  std::function<void()> connectPacket(const Destination&, PacketConnectHandler handler) override {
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
