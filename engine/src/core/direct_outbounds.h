// The outbounds that need no server: freedom (direct TCP to the destination) and blackhole
// (closes every connection).
#pragma once

#include "base/outbound.h"
#include "core/config.h"

namespace engine::core {

std::unique_ptr<Outbound> makeFreedomOutbound(const FreedomConfig& config,
                                              OutboundContext& context);
std::unique_ptr<Outbound> makeBlackholeOutbound(OutboundContext& context);

}  // namespace engine::core
