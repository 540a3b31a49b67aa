#include "core/routing.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/json_read.h"

namespace engine::core {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<uint16_t> portNumber(std::string_view text) {
  text = trimmed(text);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

bool inPorts(const std::vector<PortRange>& ranges, uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [port](const PortRange& r) { return port >= r.first && port <= r.last; });
}

bool inCidrs(const std::vector<Cidr>& cidrs, const asio::ip::address& address) {
  return std::any_of(cidrs.begin(), cidrs.end(),
                     [&](const Cidr& cidr) { return cidr.contains(address); });
}

// A rule's list value: an array of strings, or one string.
std::optional<std::vector<std::string>> stringsOf(const nlohmann::json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

bool Cidr::contains(const asio::ip::address& rawAddress) const {
  asio::ip::address address = rawAddress;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4() != v4) return false;
  std::array<uint8_t, 16> candidate{};
  if (v4) {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), candidate.begin());
  } else {
    candidate = address.to_v6().to_bytes();
  }
  unsigned remaining = length;
  for (size_t i = 0; remaining > 0; ++i, remaining = remaining >= 8 ? remaining - 8 : 0) {
    const unsigned bits = std::min(remaining, 8u);
    const auto mask = static_cast<uint8_t>(0xFF00u >> bits);
    if ((candidate[i] & mask) != (bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<Cidr> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  const std::string addressText(text.substr(0, slash));
  std::error_code error;
  const auto address = asio::ip::make_address(addressText, error);
  if (error) return std::nullopt;
  Cidr cidr;
  cidr.v4 = address.is_v4();
  const unsigned maxLength = cidr.v4 ? 32 : 128;
  cidr.length = maxLength;
  if (slash != std::string_view::npos) {
    const std::string_view lengthText = text.substr(slash + 1);
    unsigned length = 0;
    const auto [end, parseError] =
        std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (parseError != std::errc() || end != lengthText.data() + lengthText.size() ||
        lengthText.empty() || length > maxLength) {
      return std::nullopt;
    }
    cidr.length = length;
  }
  if (cidr.v4) {
    const auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), cidr.bytes.begin());
  } else {
    cidr.bytes = address.to_v6().to_bytes();
  }
  return cidr;
}

std::optional<std::vector<PortRange>> parsePortList(const nlohmann::json& value) {
  if (const auto number = integerOf(value)) {
    if (*number < 0 || *number > 65535) return std::nullopt;
    const auto port = static_cast<uint16_t>(*number);
    return std::vector<PortRange>{{port, port}};
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  std::vector<PortRange> ranges;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = std::string_view(text).substr(start, comma - start);
    const auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      const auto port = portNumber(part);
      if (!port) return std::nullopt;
      ranges.push_back({*port, *port});
    } else {
      const auto first = portNumber(part.substr(0, dash));
      const auto last = portNumber(part.substr(dash + 1));
      if (!first || !last || *first > *last) return std::nullopt;
      ranges.push_back({*first, *last});
    }
    start = comma + 1;
  }
  return ranges;
}

bool DomainMatcher::matches(const std::string& domain) const {
  switch (kind) {
    case Kind::substring:
      return domain.find(value) != std::string::npos;
    case Kind::full:
      return domain == value;
    case Kind::domain:
      return domain == value ||
             (domain.size() > value.size() &&
              domain.compare(domain.size() - value.size(), value.size(), value) == 0 &&
              domain[domain.size() - value.size() - 1] == '.');
    case Kind::regexp:
      return RE2::PartialMatch(domain, *regexp);
  }
  return false;
}

bool Rule::matches(const RouteQuery& query) const {
  if (!inboundTags.empty() &&
      std::find(inboundTags.begin(), inboundTags.end(), query.inboundTag) == inboundTags.end()) {
    return false;
  }
  if (!(query.udp ? udp : tcp)) return false;
  if (!ports.empty() && !inPorts(ports, query.port)) return false;
  if (!sourcePorts.empty() && !inPorts(sourcePorts, query.sourcePort)) return false;
  if (!sources.empty() && (!query.source || !inCidrs(sources, *query.source))) return false;
  if (!domains.empty()) {
    if (query.domain.empty()) return false;
    if (std::none_of(domains.begin(), domains.end(),
                     [&](const DomainMatcher& m) { return m.matches(query.domain); })) {
      return false;
    }
  }
  if (!ips.empty() && std::none_of(query.ips.begin(), query.ips.end(),
                                   [&](const auto& address) { return inCidrs(ips, address); })) {
    return false;
  }
  return true;
}

Router::Router(std::vector<Rule> rules, DomainStrategy strategy, std::string defaultTag)
    : rules_(std::move(rules)), strategy_(strategy), defaultTag_(std::move(defaultTag)) {
  hasIpRules_ =
      std::any_of(rules_.begin(), rules_.end(), [](const Rule& r) { return !r.ips.empty(); });
}

std::optional<std::string> Router::match(const RouteQuery& query) const {
  for (const auto& rule : rules_) {
    if (rule.matches(query)) return rule.outboundTag;
  }
  return std::nullopt;
}

Result<Rule> compileRule(const nlohmann::json& object, const std::string& where) {
  auto refuse = [&](const std::string& what) { return fail(where + ": " + what); };
  if (!object.is_object()) return refuse("not an object");
  Rule rule;
  bool hasCondition = false;
  for (const auto& [key, value] : object.items()) {
    if (key == "type") {
      if (value != "field") return refuse("type must be \"field\"");
    } else if (key == "outboundTag") {
      if (!value.is_string() || value.get<std::string>().empty()) {
        return refuse("outboundTag must be a non-empty string");
      }
      rule.outboundTag = value.get<std::string>();
    } else if (key == "ruleTag") {
      if (!value.is_string()) return refuse("ruleTag must be a string");
    } else if (key == "inboundTag") {
      const auto tags = stringsOf(value);
      if (!tags) return refuse("inboundTag must be a list of strings");
      rule.inboundTags = *tags;
      hasCondition = hasCondition || !tags->empty();
    } else if (key == "domain" || key == "domains") {
      const auto entries = stringsOf(value);
      if (!entries) return refuse(key + " must be a list of strings");
      for (const auto& entry : *entries) {
        const std::string lower = lowered(entry);
        DomainMatcher matcher;
        if (startsWith(lower, "geosite:") || startsWith(lower, "ext:") ||
            startsWith(lower, "ext-")) {
          return refuse("domain matcher " + inQuotes(entry) +
                        " needs rule data files, which this engine does not have");
        } else if (startsWith(lower, "domain:")) {
          matcher = {DomainMatcher::Kind::domain, lower.substr(7), nullptr};
        } else if (startsWith(lower, "full:")) {
          matcher = {DomainMatcher::Kind::full, lower.substr(5), nullptr};
        } else if (startsWith(lower, "keyword:")) {
          matcher = {DomainMatcher::Kind::substring, lower.substr(8), nullptr};
        } else if (startsWith(lower, "regexp:")) {
          RE2::Options options;
          options.set_log_errors(false);
          auto compiled = std::make_shared<RE2>(entry.substr(7), options);
          if (!compiled->ok()) {
            return refuse("invalid regular expression " + inQuotes(entry.substr(7)) + ": " +
                          compiled->error());
          }
          matcher = {DomainMatcher::Kind::regexp, entry.substr(7), std::move(compiled)};
        } else if (startsWith(lower, "dotless:")) {
          return refuse("domain matcher " + inQuotes(entry) + " is not supported");
        } else {
          matcher = {DomainMatcher::Kind::substring, lower, nullptr};
        }
        if (matcher.value.empty()) return refuse("empty domain matcher " + inQuotes(entry));
        rule.domains.push_back(std::move(matcher));
      }
      hasCondition = hasCondition || !entries->empty();
    } else if (key == "ip" || key == "source") {
      const auto entries = stringsOf(value);
      if (!entries) return refuse(key + " must be a list of strings");
      auto& target = key == "ip" ? rule.ips : rule.sources;
      for (const auto& entry : *entries) {
        const std::string lower = lowered(entry);
        if (startsWith(lower, "geoip:") || startsWith(lower, "ext:") || startsWith(lower, "ext-")) {
          return refuse(key + " matcher " + inQuotes(entry) +
                        " needs rule data files, which this engine does not have");
        }
        const auto cidr = parseCidr(entry);
        if (!cidr) return refuse("invalid " + key + " entry " + inQuotes(entry));
        target.push_back(*cidr);
      }
      hasCondition = hasCondition || !entries->empty();
    } else if (key == "port" || key == "sourcePort") {
      const auto ranges = parsePortList(value);
      if (!ranges) return refuse("invalid " + key + " " + quotedValue(value));
      (key == "port" ? rule.ports : rule.sourcePorts) = *ranges;
      hasCondition = true;
    } else if (key == "network") {
      if (!value.is_string()) return refuse("network must be a string");
      rule.tcp = rule.udp = false;
      const std::string text = lowered(value.get<std::string>());
      size_t start = 0;
      while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const auto part = trimmed(std::string_view(text).substr(start, comma - start));
        if (part == "tcp") {
          rule.tcp = true;
        } else if (part == "udp") {
          rule.udp = true;
        } else {
          return refuse("invalid network " + inQuotes(value.get<std::string>()));
        }
        start = comma + 1;
      }
      hasCondition = true;
    } else if (key == "protocol") {
      return refuse("protocol matcher is not supported yet (traffic is not sniffed)");
    } else if (key == "balancerTag") {
      return refuse("balancers are not supported");
    } else {
      return refuse("unknown field " + inQuotes(key));
    }
  }
  if (rule.outboundTag.empty()) return refuse("outboundTag missing");
  if (!hasCondition) return refuse("rule has no condition");
  return rule;
}

}  // namespace engine::core
