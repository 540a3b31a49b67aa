// An inbound environment on a test's own event loop: a freedom outbound "direct" (the default
// route unless another is named), a blackhole "block", no routing rules, no access log. For tests
// that drive an inbound directly instead of through an instance.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/direct_outbounds.h"
#include "core/dns.h"
#include "core/session.h"

namespace engine::testing {

struct EngineEnvironment {
  explicit EngineEnvironment(asio::io_context& loop, Policy level = {},
                             const std::string& defaultTag = "direct")
      : io(loop),
        log(LogLevel::none, ""),
        access(""),
        context{io, log, core::makeResolver(io, {})},
        router({}, core::DomainStrategy::asIs, defaultTag),
        dispatcher(router, outbounds, context.resolve, access, log, io),
        sessions(io),
        environment{io, log, level, sessions, dispatcher} {
    outbounds.emplace("direct", core::makeFreedomOutbound({}, context));
    outbounds.emplace("block", core::makeBlackholeOutbound(context));
  }

  asio::io_context& io;
  Log log;
  core::AccessLog access;
  OutboundContext context;
  core::Router router;
  std::map<std::string, std::unique_ptr<Outbound>> outbounds;
  core::Dispatcher dispatcher;
  core::SessionRegistry sessions;
  core::InboundEnvironment environment;
};

}  // namespace engine::testing
