// Placeholder until the VLESS outbound lands: every connection attempt fails.
#include "base/outbound.h"

namespace engine {
namespace {

class UnavailableOutbound : public Outbound {
 public:
  std::function<void()> connect(const Destination&, ConnectHandler handler) override {
    handler(asio::error::operation_not_supported, "vless outbound is not available yet", nullptr);
    return [] {};
  }
};

}  // namespace

std::unique_ptr<Outbound> makeVlessOutbound(VlessOutboundSettings, OutboundContext&) {
  return std::make_unique<UnavailableOutbound>();
}

std::optional<std::array<uint8_t, 16>> parseUuid(std::string_view) {
  return std::nullopt;
}

}  // namespace engine
