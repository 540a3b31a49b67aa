#include "platform/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <utility>
#include "thread_annotations.h"

namespace platform {
namespace {

vantorq::Mutex scriptMutex;
testing::ScopedResolverScript::Script& installedScript() {
  static testing::ScopedResolverScript::Script script;  // guarded by scriptMutex
  return script;
}

std::vector<std::string> querySystemResolver(const std::string& hostname) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The desktop platform's default flags are "addresses only of configured families" plus a
  // configuration-dependent IPv4 mapping. Linux has no configuration-dependent mapping, and
  // mapping only concerns IPv6 answers, which an IPv4-only query never asks for; AI_ADDRCONFIG is
  // the nearest equivalent.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(hostname.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) {
    return addresses;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> results(raw, &freeaddrinfo);
  for (const addrinfo* entry = results.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

}  // namespace

std::vector<std::string> resolveIPv4Addresses(const std::string& hostname) {
  testing::ScopedResolverScript::Script script;
  {
    vantorq::MutexLock lock(scriptMutex);
    script = installedScript();
  }
  if (script) return script(hostname);
  return querySystemResolver(hostname);
}

namespace testing {

ScopedResolverScript::ScopedResolverScript(Script script) {
  vantorq::MutexLock lock(scriptMutex);
  previous_ = std::exchange(installedScript(), std::move(script));
}

ScopedResolverScript::~ScopedResolverScript() {
  vantorq::MutexLock lock(scriptMutex);
  installedScript() = std::move(previous_);
}

}  // namespace testing
}  // namespace platform
