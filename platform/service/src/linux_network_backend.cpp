#include "linux_network_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/messages.h"
#include "platform/vpn_errors.h"
#include "resolver_settings.h"

namespace platform::service {
namespace {

// Enough to empty any table or rule set; a bound so a misbehaving kernel cannot keep us looping.
constexpr int kMaxRemovals = 100000;

// The tunnel's rules take four priorities from the first; while new settings replace those of a
// running tunnel, two more hold the guard (the extension's traffic to the main table, everything
// else unreachable), so that nothing leaves in the clear between the old rules and the new.
constexpr std::uint32_t kTunnelRules = 4;
constexpr std::uint32_t kGuardRules = 6;

struct Prefix {
  int family = AF_INET;
  std::uint8_t bytes[16] = {};
  std::uint8_t length = 0;

  std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

Prefix parse(int family, const std::string& text, int length) {
  Prefix prefix;
  prefix.family = family;
  ::inet_pton(family, text.c_str(), prefix.bytes);
  prefix.length = static_cast<std::uint8_t>(length);
  return prefix;
}

Prefix parseV4(const std::string& address, const std::string& mask) {
  return parse(AF_INET, address, *ipv4PrefixLength(mask));
}

std::string errorText(int error) {
  return std::strerror(error);
}

enum class RuleAction { main, unreachable, table };

// One routing rule: look up main, be unreachable, or look up the tunnel's table; for a
// destination, and for the extension's user only, when asked. The same rule twice is no error.
std::optional<std::string> addRuleOver(netlink::Socket& socket, const LinuxNetworkOptions& options,
                                       int family, std::uint32_t priority, RuleAction action,
                                       const Prefix* destination, bool forExtension) {
  fib_rule_hdr header{};
  header.family = static_cast<std::uint8_t>(family);
  header.action = action == RuleAction::unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
  if (destination) header.dst_len = destination->length;
  netlink::Request request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &header, sizeof header);
  request.putU32(FRA_PRIORITY, priority);
  if (action != RuleAction::unreachable) {
    request.putU32(FRA_TABLE, action == RuleAction::main ? RT_TABLE_MAIN : options.table);
  }
  if (destination) request.put(FRA_DST, destination->bytes, destination->size());
  if (forExtension) {
    fib_rule_uid_range range{*options.extensionUid, *options.extensionUid};
    request.put(FRA_UID_RANGE, &range, sizeof range);
  }
  if (int error = socket.call(request)) {
    if (error == EEXIST) return std::nullopt;  // the same rule twice in the settings
    return "cannot add a routing rule: " + errorText(error);
  }
  return std::nullopt;
}

}  // namespace

LinuxNetworkBackend::LinuxNetworkBackend(LinuxNetworkOptions options)
    : options_(std::move(options)) {
  socket_ = netlink::Socket::open(0, socketProblem_);
  using Dns = LinuxNetworkOptions::Dns;
  if (options_.dns != Dns::file) resolver_ = makeResolvedSettings();
  if (!resolver_) {
    resolver_ =
        makeResolverFile(options_.resolverFile, options_.stateDirectory / "resolver-backup");
  }
}

LinuxNetworkBackend::~LinuxNetworkBackend() {
  unconfigure();
  removeDevice();
}

std::vector<std::string> LinuxNetworkBackend::removeLeftovers() {
  std::vector<std::string> notes;
  if (!socket_) {
    notes.push_back("no network settings can be applied: " + socketProblem_);
    return notes;
  }
  if (int rules = removeRules(0, kGuardRules)) {
    notes.push_back(std::to_string(rules) + " leftover rules removed");
  }
  if (int routes = removeTableRoutes()) {
    notes.push_back(std::to_string(routes) + " leftover routes removed");
  }
  if (unsigned index = ::if_nametoindex(options_.deviceName.c_str())) {
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = static_cast<int>(index);
    netlink::Request request(RTM_DELLINK, 0, &header, sizeof header);
    if (int error = socket_->call(request)) {
      notes.push_back("the leftover device " + options_.deviceName +
                      " could not be removed: " + errorText(error));
    } else {
      notes.push_back("the leftover device " + options_.deviceName + " removed");
    }
  }
  if (auto note = resolver_->removeLeftovers()) notes.push_back(*note);
  return notes;
}

std::optional<Error> LinuxNetworkBackend::apply(
    const std::string& session, const std::optional<TunnelNetworkSettings>& settings,
    ipc::Descriptor& packetInterface) {
  if (!settings) {
    if (session == session_) clear(session);
    return std::nullopt;
  }
  auto refused = [](const std::string& reason) {
    return Error(kPlatformErrorDomain, 1, "The tunnel's network settings are not valid", reason);
  };
  if (auto problem = settingsProblem(*settings)) return refused(*problem);
  if (!socket_) return refused(socketProblem_);
  if (device_ && session != session_) clear(session_);

  bool created = false;
  if (auto problem = ensureDevice(created)) return refused(*problem);
  auto previous = applied_;
  struct Guard {
    LinuxNetworkBackend* backend;
    ~Guard() {
      if (backend) backend->removeRules(kTunnelRules, kGuardRules);
    }
  } guard{nullptr};
  if (previous) {
    if (auto problem = addGuardRules()) {
      removeRules(kTunnelRules, kGuardRules);
      return refused(*problem);
    }
    guard.backend = this;
  }
  unconfigure();
  if (auto problem = configure(*settings)) {
    // Nothing half-applied stays: what ran before comes back whole, or nothing remains.
    unconfigure();
    if (!previous || created || configure(*previous)) {
      unconfigure();
      removeDevice();
      session_.clear();
    } else {
      applied_ = previous;
    }
    return refused(*problem);
  }
  session_ = session;
  applied_ = settings;
  if (created) {
    int copy = ::fcntl(device_->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      clear(session);
      return refused("cannot share the tunnel's device: " + errorText(errno));
    }
    packetInterface = ipc::Descriptor(copy);
  }
  return std::nullopt;
}

void LinuxNetworkBackend::clear(const std::string& session) {
  if (session != session_) return;
  unconfigure();
  removeDevice();
  session_.clear();
}

nlohmann::json LinuxNetworkBackend::describe() const {
  nlohmann::json value = nlohmann::json::object();
  if (applied_ && device_) {
    auto entry = ipc::encodeSettings(*applied_);
    entry["device"] = options_.deviceName;
    entry["resolver"] = resolver_->describe();
    value[session_] = std::move(entry);
  }
  return value;
}

std::optional<std::string> LinuxNetworkBackend::ensureDevice(bool& created) {
  created = false;
  if (device_) return std::nullopt;
  if (options_.deviceName.empty() || options_.deviceName.size() >= IFNAMSIZ) {
    return "the device name " + options_.deviceName + " is not usable";
  }
  ipc::Descriptor fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return "cannot open /dev/net/tun: " + errorText(errno);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, options_.deviceName.c_str(), options_.deviceName.size());
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return "cannot create the device " + options_.deviceName + ": " + errorText(errno);
  }
  unsigned index = ::if_nametoindex(options_.deviceName.c_str());
  if (index == 0) return "the device " + options_.deviceName + " vanished";
  device_ = Device{std::move(fd), static_cast<int>(index)};
  created = true;
  return std::nullopt;
}

std::optional<std::string> LinuxNetworkBackend::configure(const TunnelNetworkSettings& settings) {
  const int index = device_->index;
  {
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    header.ifi_flags = IFF_UP;
    header.ifi_change = IFF_UP;
    netlink::Request request(RTM_NEWLINK, 0, &header, sizeof header);
    if (settings.mtu) request.putU32(IFLA_MTU, static_cast<std::uint32_t>(*settings.mtu));
    if (int error = socket_->call(request)) return "cannot set the device up: " + errorText(error);
  }

  auto addAddress = [&](const Prefix& local, const Prefix* peer) -> std::optional<std::string> {
    ifaddrmsg header{};
    header.ifa_family = static_cast<std::uint8_t>(local.family);
    header.ifa_prefixlen = local.length;
    // Usable at once: nobody else is on the link to detect a duplicate.
    header.ifa_flags = local.family == AF_INET6 ? IFA_F_NODAD : 0;
    header.ifa_index = static_cast<std::uint32_t>(index);
    netlink::Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &header, sizeof header);
    request.put(IFA_LOCAL, local.bytes, local.size());
    request.put(IFA_ADDRESS, (peer ? peer : &local)->bytes, local.size());
    if (int error = socket_->call(request)) return "cannot add an address: " + errorText(error);
    return std::nullopt;
  };
  auto addRoute = [&](const Prefix& destination) -> std::optional<std::string> {
    rtmsg header{};
    header.rtm_family = static_cast<std::uint8_t>(destination.family);
    header.rtm_dst_len = destination.length;
    header.rtm_table = RT_TABLE_UNSPEC;
    header.rtm_protocol = RTPROT_STATIC;
    header.rtm_scope = RT_SCOPE_LINK;
    header.rtm_type = RTN_UNICAST;
    netlink::Request request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &header, sizeof header);
    request.putU32(RTA_TABLE, options_.table);
    request.put(RTA_DST, destination.bytes, destination.size());
    request.putU32(RTA_OIF, static_cast<std::uint32_t>(index));
    if (int error = socket_->call(request)) {
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(destination.family, destination.bytes, text, sizeof text);
      return "cannot add the route " + std::string(text) + "/" +
             std::to_string(destination.length) + ": " + errorText(error);
    }
    return std::nullopt;
  };
  auto addRule = [&](int family, std::uint32_t priority, RuleAction action,
                     const Prefix* destination, bool forExtension) {
    return addRuleOver(*socket_, options_, family, priority, action, destination, forExtension);
  };

  const std::uint32_t first = options_.firstRulePriority;
  auto addFamilyRules = [&](int family) -> std::optional<std::string> {
    if (!options_.extensionUid) return std::nullopt;
    if (auto problem = addRule(family, first, RuleAction::main, nullptr, true)) return problem;
    return addRule(family, first + 1, RuleAction::unreachable, nullptr, true);
  };

  if (const auto& v4 = settings.ipv4Settings) {
    std::optional<Prefix> peer;
    if (in_addr remote{};
        ::inet_pton(AF_INET, settings.tunnelRemoteAddress.c_str(), &remote) == 1) {
      peer = parse(AF_INET, settings.tunnelRemoteAddress, 32);
    }
    for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
      // The first address has the remote end as its peer, as on a point-to-point link.
      auto local = parseV4(v4->addresses[i], v4->subnetMasks[i]);
      if (auto problem = addAddress(local, i == 0 && peer ? &*peer : nullptr)) return problem;
    }
    if (auto problem = addFamilyRules(AF_INET)) return problem;
    for (const auto& route : v4->excludedRoutes) {
      auto prefix = parseV4(route.destinationAddress, route.subnetMask);
      if (auto problem = addRule(AF_INET, first + 2, RuleAction::main, &prefix, false))
        return problem;
    }
    for (const auto& route : v4->includedRoutes) {
      if (auto problem = addRoute(parseV4(route.destinationAddress, route.subnetMask))) {
        return problem;
      }
    }
    if (auto problem = addRule(AF_INET, first + 3, RuleAction::table, nullptr, false))
      return problem;
  }
  if (const auto& v6 = settings.ipv6Settings) {
    for (std::size_t i = 0; i < v6->addresses.size(); ++i) {
      auto local = parse(AF_INET6, v6->addresses[i], v6->networkPrefixLengths[i]);
      if (auto problem = addAddress(local, nullptr)) return problem;
    }
    if (auto problem = addFamilyRules(AF_INET6)) return problem;
    for (const auto& route : v6->excludedRoutes) {
      auto prefix = parse(AF_INET6, route.destinationAddress, route.networkPrefixLength);
      if (auto problem = addRule(AF_INET6, first + 2, RuleAction::main, &prefix, false)) {
        return problem;
      }
    }
    for (const auto& route : v6->includedRoutes) {
      auto prefix = parse(AF_INET6, route.destinationAddress, route.networkPrefixLength);
      if (auto problem = addRoute(prefix)) return problem;
    }
    if (auto problem = addRule(AF_INET6, first + 3, RuleAction::table, nullptr, false)) {
      return problem;
    }
  }
  if (settings.dnsSettings) {
    if (auto problem = resolver_->apply(index, *settings.dnsSettings)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> LinuxNetworkBackend::addGuardRules() {
  const std::uint32_t guard = options_.firstRulePriority + kTunnelRules;
  for (int family : {AF_INET, AF_INET6}) {
    if (options_.extensionUid) {
      if (auto problem =
              addRuleOver(*socket_, options_, family, guard, RuleAction::main, nullptr, true)) {
        return problem;
      }
    }
    if (auto problem = addRuleOver(*socket_, options_, family, guard + 1, RuleAction::unreachable,
                                   nullptr, false)) {
      return problem;
    }
  }
  return std::nullopt;
}

void LinuxNetworkBackend::unconfigure() {
  applied_.reset();
  if (!socket_) return;
  resolver_->revert();
  removeRules(0, kTunnelRules);
  removeTableRoutes();
  if (!device_) return;
  // Addresses go one by one, each deleted as the dump described it.
  std::vector<std::vector<std::uint8_t>> addresses;
  ifaddrmsg query{};
  netlink::Request dump(RTM_GETADDR, 0, &query, sizeof query);
  socket_->dump(dump, [&](const nlmsghdr* message) {
    const auto* header = netlink::fixedHeader<ifaddrmsg>(message);
    if (!header || static_cast<int>(header->ifa_index) != device_->index) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message);
    addresses.emplace_back(bytes, bytes + message->nlmsg_len);
  });
  for (auto& bytes : addresses) {
    const auto* message = reinterpret_cast<const nlmsghdr*>(bytes.data());
    const auto* header = netlink::fixedHeader<ifaddrmsg>(message);
    netlink::Request request(RTM_DELADDR, 0, header, sizeof *header);
    for (const auto& [type, value] : netlink::attributesOf(message, sizeof(ifaddrmsg))) {
      if (type == IFA_LOCAL || type == IFA_ADDRESS) request.put(type, value.data(), value.size());
    }
    socket_->call(request);
  }
}

void LinuxNetworkBackend::removeDevice() {
  if (!device_ || !socket_) {
    device_.reset();
    return;
  }
  ifinfomsg header{};
  header.ifi_family = AF_UNSPEC;
  header.ifi_index = device_->index;
  netlink::Request request(RTM_DELLINK, 0, &header, sizeof header);
  socket_->call(request);
  device_.reset();
}

int LinuxNetworkBackend::removeRules(std::uint32_t from, std::uint32_t to) {
  int removed = 0;
  for (int family : {AF_INET, AF_INET6}) {
    for (std::uint32_t priority = options_.firstRulePriority + from;
         priority < options_.firstRulePriority + to; ++priority) {
      for (int attempt = 0; attempt < kMaxRemovals; ++attempt) {
        fib_rule_hdr header{};
        header.family = static_cast<std::uint8_t>(family);
        netlink::Request request(RTM_DELRULE, 0, &header, sizeof header);
        request.putU32(FRA_PRIORITY, priority);
        if (socket_->call(request) != 0) break;
        ++removed;
      }
    }
  }
  return removed;
}

int LinuxNetworkBackend::removeTableRoutes() {
  int removed = 0;
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<std::vector<std::uint8_t>> routes;
    rtmsg query{};
    query.rtm_family = static_cast<std::uint8_t>(family);
    netlink::Request dump(RTM_GETROUTE, 0, &query, sizeof query);
    socket_->dump(dump, [&](const nlmsghdr* message) {
      const auto* header = netlink::fixedHeader<rtmsg>(message);
      if (!header) return;
      auto attributes = netlink::attributesOf(message, sizeof(rtmsg));
      auto table = netlink::u32Of(attributes, RTA_TABLE).value_or(header->rtm_table);
      if (table != options_.table) return;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(message);
      routes.emplace_back(bytes, bytes + message->nlmsg_len);
    });
    for (auto& bytes : routes) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(bytes.data());
      const auto* header = netlink::fixedHeader<rtmsg>(message);
      netlink::Request request(RTM_DELROUTE, 0, header, sizeof *header);
      for (const auto& [type, value] : netlink::attributesOf(message, sizeof(rtmsg))) {
        if (type == RTA_TABLE || type == RTA_DST || type == RTA_OIF || type == RTA_PRIORITY) {
          request.put(type, value.data(), value.size());
        }
      }
      if (socket_->call(request) == 0) ++removed;
    }
  }
  return removed;
}

}  // namespace platform::service
