#include "core/dns.h"

#include <algorithm>
#include <cctype>

namespace engine::core {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!text.empty() && text.back() == '.') text.pop_back();  // "example.com." is example.com
  return text;
}

const HostEntry* findHost(const std::vector<HostEntry>& hosts, const std::string& name) {
  for (const auto& entry : hosts) {
    if (name == entry.name) return &entry;
    if (entry.kind == HostEntry::Kind::domain && name.size() > entry.name.size() &&
        name.compare(name.size() - entry.name.size(), entry.name.size(), entry.name) == 0 &&
        name[name.size() - entry.name.size() - 1] == '.') {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<asio::ip::address> filterAddresses(std::vector<asio::ip::address> addresses,
                                               QueryStrategy strategy) {
  std::vector<asio::ip::address> out;
  for (auto& address : addresses) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    if (strategy == QueryStrategy::useIpv4 && !address.is_v4()) continue;
    if (strategy == QueryStrategy::useIpv6 && !address.is_v6()) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

ResolveFunction makeResolver(asio::io_context& io, DnsConfig config) {
  auto shared = std::make_shared<const DnsConfig>(std::move(config));
  return [&io, shared](const std::string& rawName, ResolveHandler handler) {
    std::error_code literalError;
    const auto literal = asio::ip::make_address(rawName, literalError);
    if (!literalError) {
      // A literal asks no DNS question, so the query strategy does not apply to it.
      asio::post(io, [handler = std::move(handler), literal] { handler({}, {literal}); });
      return;
    }
    const std::string name = lowered(rawName);
    if (const HostEntry* entry = findHost(shared->hosts, name)) {
      auto addresses = filterAddresses(entry->addresses, shared->strategy);
      const std::error_code error =
          addresses.empty() ? std::error_code(asio::error::host_not_found) : std::error_code();
      asio::post(io, [handler = std::move(handler), error, addresses]() mutable {
        handler(error, std::move(addresses));
      });
      return;
    }
    if (name.empty() || name.size() > 253 || name.find('\0') != std::string::npos) {
      asio::post(io, [handler = std::move(handler)] { handler(asio::error::host_not_found, {}); });
      return;
    }
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(io);
    auto done = [resolver, shared, handler = std::move(handler)](
                    const std::error_code& error, asio::ip::tcp::resolver::results_type results) {
      std::vector<asio::ip::address> addresses;
      if (!error) {
        for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
      }
      addresses = filterAddresses(std::move(addresses), shared->strategy);
      if (error) return handler(error, {});
      if (addresses.empty()) return handler(asio::error::host_not_found, {});
      handler({}, std::move(addresses));
    };
    const auto flags = asio::ip::resolver_base::flags();
    if (shared->strategy == QueryStrategy::useIpv4) {
      resolver->async_resolve(asio::ip::tcp::v4(), name, "", flags, std::move(done));
    } else if (shared->strategy == QueryStrategy::useIpv6) {
      resolver->async_resolve(asio::ip::tcp::v6(), name, "", flags, std::move(done));
    } else {
      resolver->async_resolve(name, "", flags, std::move(done));
    }
  };
}

}  // namespace engine::core
