// Routing: field rules tried in order over a connection's inbound tag, destination (domain, IP,
// port, network) and source; the first rule that matches names the outbound. Rules are compiled
// once when the instance starts; matching is read-only and runs on the event-loop thread.
#pragma once

#include <array>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace engine::core {

// An address prefix; an IPv4 prefix matches IPv4 addresses only (and IPv4-mapped IPv6 ones).
struct Cidr {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};
  unsigned length = 0;
  bool contains(const asio::ip::address& address) const;
};
// "10.0.0.0/8", "::1", "fd00::/8"; nothing when malformed.
std::optional<Cidr> parseCidr(std::string_view text);

// Port lists: "443", "1000-2000,443".
struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
};

struct DomainMatcher {
  enum class Kind { substring, domain, full, regexp };
  Kind kind = Kind::substring;
  std::string value;  // lower case, except a regular expression's text
  std::shared_ptr<re2::RE2> regexp;
  bool matches(const std::string& lowerDomain) const;
};

// What a rule is matched against. `domain` is lower case and empty when the destination is an IP
// literal; `ips` are the destination's addresses (the literal, or the resolved ones).
struct RouteQuery {
  std::string inboundTag;
  std::string domain;
  std::vector<asio::ip::address> ips;
  uint16_t port = 0;
  bool udp = false;
  std::optional<asio::ip::address> source;
  uint16_t sourcePort = 0;
};

struct Rule {
  std::vector<std::string> inboundTags;
  std::vector<DomainMatcher> domains;
  std::vector<Cidr> ips;
  std::vector<Cidr> sources;
  std::vector<PortRange> ports;
  std::vector<PortRange> sourcePorts;
  bool tcp = true;  // the "network" condition; both true when absent
  bool udp = true;
  std::string outboundTag;
  bool matches(const RouteQuery& query) const;
};

enum class DomainStrategy { asIs, ipIfNonMatch, ipOnDemand };

class Router {
 public:
  Router() = default;
  Router(std::vector<Rule> rules, DomainStrategy strategy, std::string defaultTag);

  // The outbound tag of the first matching rule, else nothing.
  std::optional<std::string> match(const RouteQuery& query) const;
  const std::string& defaultTag() const { return defaultTag_; }
  DomainStrategy strategy() const { return strategy_; }
  // Whether any rule looks at destination IPs (only then is a domain resolved for routing).
  bool hasIpRules() const { return hasIpRules_; }

 private:
  std::vector<Rule> rules_;
  DomainStrategy strategy_ = DomainStrategy::asIs;
  std::string defaultTag_;
  bool hasIpRules_ = false;
};

// Compiles one rule object; `where` names it in refusals ("routing rule 3"). The refusal when the
// rule cannot run.
Result<Rule> compileRule(const nlohmann::json& object, const std::string& where);

// "443", "1000-2000,443" or a JSON number; nothing when malformed.
std::optional<std::vector<PortRange>> parsePortList(const nlohmann::json& value);

}  // namespace engine::core
