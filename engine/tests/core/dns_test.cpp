/*
 * Checks that a resolver answers from a fixed hosts table under each query strategy, and that the
 * address filter cleans a list. Each table case builds a resolver on its own event loop, asks one
 * name and compares the answer as text; the filter is called directly, without a loop.
 */
#include "core/dns.h"

#include <gtest/gtest.h>

#include "event_loop.h"

namespace engine::core {
namespace {

std::vector<std::string> resolveNow(const ResolveFunction& resolve, asio::io_context& io,
                                    const std::string& name) {
  // The placeholder survives if the callback has not run by the return, so a lost answer differs
  // from both an empty list and "error".
  std::vector<std::string> out{"<no answer>"};
  // The callback writes to the local `out` by reference, so it must not run after this function
  // returns.
  resolve(name, [&](const std::error_code& error, std::vector<asio::ip::address> addresses) {
    out.clear();
    if (error) out.push_back("error");
    for (const auto& address : addresses) out.push_back(address.to_string());
  });
  testing::drain(io);
  return out;
}

// Only names found in "hosts" and literals are asked here: nothing reaches a real resolver.
TEST(Resolver, HostsAndQueryStrategy) {
  const auto a = [](const char* text) { return asio::ip::make_address(text); };
  DnsConfig config;
  config.hosts = {{HostEntry::Kind::domain, "node.example", {a("192.0.2.20"), a("2001:db8::20")}},
                  {HostEntry::Kind::full, "exact.example", {a("192.0.2.30")}},
                  {HostEntry::Kind::full, "v6only.example", {a("2001:db8::40")}}};
  using Strings = std::vector<std::string>;
  struct Case {
    QueryStrategy strategy;
    const char* name;
    Strings expected;
  };
  // "A.Node.Example." covers a subdomain, letter case and the trailing dot at once.
  // "v6only.example" under useIpv4 has no address left, which must be an error, not an empty
  // success.
  const Case cases[] = {
      {QueryStrategy::useIp, "node.example", Strings{"192.0.2.20", "2001:db8::20"}},
      {QueryStrategy::useIp, "A.Node.Example.", Strings{"192.0.2.20", "2001:db8::20"}},
      {QueryStrategy::useIpv4, "a.node.example", Strings{"192.0.2.20"}},
      {QueryStrategy::useIpv6, "node.example", Strings{"2001:db8::20"}},
      {QueryStrategy::useIp, "exact.example", Strings{"192.0.2.30"}},
      {QueryStrategy::useIpv4, "v6only.example", Strings{"error"}},
      {QueryStrategy::useIpv4, "2001:db8::1", Strings{"2001:db8::1"}},  // literals pass
      {QueryStrategy::useIpv6, "192.0.2.1", Strings{"192.0.2.1"}},
  };
  for (const auto& testCase : cases) {
    asio::io_context io;
    DnsConfig withStrategy = config;
    withStrategy.strategy = testCase.strategy;
    const auto resolve = makeResolver(io, withStrategy);
    EXPECT_EQ(resolveNow(resolve, io, testCase.name), testCase.expected) << testCase.name;
  }
}

TEST(Resolver, FilterKeepsOrderDropsDuplicatesAndUnmapsIpv4) {
  const auto a = [](const char* text) { return asio::ip::make_address(text); };
  const auto filtered =
      filterAddresses({a("2001:db8::1"), a("::ffff:192.0.2.1"), a("192.0.2.1"), a("192.0.2.2")},
                      QueryStrategy::useIp);
  EXPECT_EQ(filtered,
            (std::vector<asio::ip::address>{a("2001:db8::1"), a("192.0.2.1"), a("192.0.2.2")}));
}

}  // namespace
}  // namespace engine::core
