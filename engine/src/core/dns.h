// Name resolution for an instance: the "hosts" table first, then the system resolver (asio's
// asynchronous resolver), both filtered by the "queryStrategy". The configured "servers" are not
// queried directly: the system resolver decides where queries go.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/outbound.h"

namespace engine::core {

enum class QueryStrategy { useIp, useIpv4, useIpv6 };

struct HostEntry {
  enum class Kind { full, domain };
  Kind kind = Kind::full;
  std::string name;  // lower case
  std::vector<asio::ip::address> addresses;
};

struct DnsConfig {
  std::vector<HostEntry> hosts;
  QueryStrategy strategy = QueryStrategy::useIp;
};

// Keeps only the addresses the strategy allows, in their order.
std::vector<asio::ip::address> filterAddresses(std::vector<asio::ip::address> addresses,
                                               QueryStrategy strategy);

// The ResolveFunction of an instance. Must be called on the event-loop thread; the handler runs
// there. An IP literal resolves to itself, whatever the query strategy.
ResolveFunction makeResolver(asio::io_context& io, DnsConfig config);

}  // namespace engine::core
