#include "platform/resolver.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

// Lookups ask only for families configured on the machine, and loopback does not count.
bool machineHasNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      if ((ntohl(address->sin_addr.s_addr) >> 24) != 127) found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

TEST(Resolver, ScriptAnswersWhileItLives) {
  platform::testing::ScopedResolverScript script([](const std::string& name) {
    return std::vector<std::string>{"192.0.2.1", name};
  });
  EXPECT_EQ(platform::resolveIPv4Addresses("x"), (std::vector<std::string>{"192.0.2.1", "x"}));
}

TEST(Resolver, SystemResolverReturnsALiteralItself) {
  if (!machineHasNonLoopbackIPv4()) GTEST_SKIP() << "no IPv4 address configured";
  // A numeric host needs no query on the network.
  EXPECT_EQ(platform::resolveIPv4Addresses("192.0.2.44"), std::vector<std::string>{"192.0.2.44"});
}

}  // namespace
