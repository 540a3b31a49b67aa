#include "platform/extension/netlink_path_monitor.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/netlink.h"
#include "thread_annotations.h"

namespace platform::extension {
namespace {

namespace fs = std::filesystem;

#ifndef ARPHRD_RAWIP
constexpr unsigned short ARPHRD_RAWIP = 519;
#endif

struct Link {
  std::string name;
  bool up = false;
  InterfaceType type = InterfaceType::other;
  bool hasIPv4 = false;
  bool hasIPv6 = false;
  bool defaultIPv4 = false;
  bool defaultIPv6 = false;
};

// The device type the kernel announces for the interface (DEVTYPE in its uevent), if any.
std::string deviceType(const std::string& name) {
  std::ifstream uevent("/sys/class/net/" + name + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return {};
}

InterfaceType kindOf(const std::string& name, unsigned short type, const std::string& infoKind) {
  if (type == ARPHRD_LOOPBACK) return InterfaceType::loopback;
  if (infoKind == "wwan" || type == ARPHRD_RAWIP) return InterfaceType::cellular;
  const std::string devtype = deviceType(name);
  std::error_code ignored;
  if (devtype == "wlan" || fs::exists("/sys/class/net/" + name + "/wireless", ignored) ||
      fs::exists("/sys/class/net/" + name + "/phy80211", ignored)) {
    return InterfaceType::wifi;
  }
  if (devtype == "wwan") return InterfaceType::cellular;
  if (type == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
  return InterfaceType::other;
}

// Reads the three tables and makes a path of them; unsatisfied when they cannot be read.
NetworkPath readPath(netlink::Socket& socket, const std::string& tunnelInterface) {
  std::map<int, Link> links;
  {
    ifinfomsg query{};
    query.ifi_family = AF_UNSPEC;
    netlink::Request request(RTM_GETLINK, 0, &query, sizeof query);
    int error = socket.dump(request, [&](const nlmsghdr* message) {
      const auto* header = netlink::fixedHeader<ifinfomsg>(message);
      if (!header || message->nlmsg_type != RTM_NEWLINK) return;
      auto attributes = netlink::attributesOf(message, sizeof(ifinfomsg));
      Link link;
      link.name = netlink::stringOf(attributes, IFLA_IFNAME).value_or("");
      link.up = (header->ifi_flags & IFF_UP) && (header->ifi_flags & IFF_RUNNING);
      std::string infoKind;
      if (auto info = attributes.find(IFLA_LINKINFO); info != attributes.end()) {
        infoKind =
            netlink::stringOf(netlink::nestedAttributes(info->second), IFLA_INFO_KIND).value_or("");
      }
      link.type = kindOf(link.name, header->ifi_type, infoKind);
      links[header->ifi_index] = std::move(link);
    });
    if (error) return {};
  }
  {
    ifaddrmsg query{};
    netlink::Request request(RTM_GETADDR, 0, &query, sizeof query);
    int error = socket.dump(request, [&](const nlmsghdr* message) {
      const auto* header = netlink::fixedHeader<ifaddrmsg>(message);
      if (!header || message->nlmsg_type != RTM_NEWADDR) return;
      auto found = links.find(static_cast<int>(header->ifa_index));
      if (found == links.end()) return;
      if (header->ifa_family == AF_INET) found->second.hasIPv4 = true;
      if (header->ifa_family == AF_INET6 && header->ifa_scope == RT_SCOPE_UNIVERSE) {
        found->second.hasIPv6 = true;
      }
    });
    if (error) return {};
  }
  for (int family : {AF_INET, AF_INET6}) {
    rtmsg query{};
    query.rtm_family = static_cast<unsigned char>(family);
    netlink::Request request(RTM_GETROUTE, 0, &query, sizeof query);
    int error = socket.dump(request, [&](const nlmsghdr* message) {
      const auto* header = netlink::fixedHeader<rtmsg>(message);
      if (!header || message->nlmsg_type != RTM_NEWROUTE) return;
      if (header->rtm_dst_len != 0 || header->rtm_type != RTN_UNICAST) return;
      auto attributes = netlink::attributesOf(message, sizeof(rtmsg));
      auto mark = [&](int index) {
        auto found = links.find(index);
        if (found == links.end()) return;
        (family == AF_INET ? found->second.defaultIPv4 : found->second.defaultIPv6) = true;
      };
      if (auto oif = netlink::u32Of(attributes, RTA_OIF)) mark(static_cast<int>(*oif));
      if (auto hops = attributes.find(RTA_MULTIPATH); hops != attributes.end()) {
        std::size_t offset = 0;
        const auto bytes = hops->second;
        while (offset + sizeof(rtnexthop) <= bytes.size()) {
          rtnexthop hop;
          std::memcpy(&hop, bytes.data() + offset, sizeof hop);
          if (hop.rtnh_len < sizeof hop) break;
          mark(hop.rtnh_ifindex);
          offset += RTNH_ALIGN(hop.rtnh_len);
        }
      }
    });
    if (error) return {};
  }

  NetworkPath path;
  for (const auto& [index, link] : links) {
    if (!link.up || link.name == tunnelInterface) continue;
    if (!link.defaultIPv4 && !link.defaultIPv6) continue;
    path.status = PathStatus::satisfied;
    if (link.defaultIPv4 && link.hasIPv4) path.supportsIPv4 = true;
    if (link.defaultIPv6 && link.hasIPv6) path.supportsIPv6 = true;
    bool listed = false;
    for (auto type : path.interfaceTypes) listed = listed || type == link.type;
    if (!listed) path.interfaceTypes.push_back(link.type);
  }
  return path;
}

}  // namespace

struct NetlinkPathMonitor::State : std::enable_shared_from_this<State> {
  explicit State(std::string tunnel) : tunnelInterface(std::move(tunnel)) {}

  void refresh();  // watch queue
  void drainNotifications();

  const std::string tunnelInterface;
  // Reading the tables and the notifications happens here, never on the caller's queue.
  const std::shared_ptr<dispatch::Queue> watchQueue = dispatch::Queue::create(
      "com.vantorq.platform.pathmonitor", dispatch::QualityOfService::utility);

  std::optional<netlink::Socket> notifications;  // watch queue only, once started
  std::optional<netlink::Socket> tables;         // watch queue only, once started

  mutable vantorq::Mutex mutex;
  UpdateHandler handler GUARDED_BY(mutex);
  std::shared_ptr<dispatch::Queue> queue GUARDED_BY(mutex);
  std::shared_ptr<dispatch::ReadSource> source GUARDED_BY(mutex);
  bool started GUARDED_BY(mutex) = false;
  bool cancelled GUARDED_BY(mutex) = false;
  bool delivered GUARDED_BY(mutex) = false;
  NetworkPath path GUARDED_BY(mutex);
};

void NetlinkPathMonitor::State::drainNotifications() {
  std::uint8_t buffer[16 * 1024];
  for (;;) {
    ssize_t length = ::recv(notifications->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (length >= 0) continue;
    // An overrun (ENOBUFS) lost notifications: reading the tables again covers them.
    if (errno == EINTR || errno == ENOBUFS) continue;
    return;
  }
}

void NetlinkPathMonitor::State::refresh() {
  NetworkPath next = tables ? readPath(*tables, tunnelInterface) : NetworkPath{};
  std::shared_ptr<dispatch::Queue> target;
  {
    vantorq::MutexLock lock(mutex);
    if (cancelled) return;
    if (delivered && next == path) return;
    path = next;
    delivered = true;
    target = queue;
  }
  target->async([weak = weak_from_this(), next] {
    auto self = weak.lock();
    if (!self) return;
    UpdateHandler deliver;
    {
      vantorq::MutexLock lock(self->mutex);
      if (self->cancelled) return;
      deliver = self->handler;
    }
    if (deliver) deliver(next);
  });
}

NetlinkPathMonitor::NetlinkPathMonitor(std::string tunnelInterface)
    : state_(std::make_shared<State>(std::move(tunnelInterface))) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  cancel();
}

void NetlinkPathMonitor::setPathUpdateHandler(UpdateHandler handler) {
  vantorq::MutexLock lock(state_->mutex);
  state_->handler = std::move(handler);
}

void NetlinkPathMonitor::start(std::shared_ptr<dispatch::Queue> queue) {
  {
    vantorq::MutexLock lock(state_->mutex);
    if (state_->started || state_->cancelled || !queue) return;
    state_->started = true;
    state_->queue = std::move(queue);
  }
  state_->watchQueue->async([weak = std::weak_ptr<State>(state_)] {
    auto self = weak.lock();
    if (!self) return;
    std::string whyNot;
    self->notifications =
        netlink::Socket::open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                  RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                              whyNot);
    self->tables = netlink::Socket::open(0, whyNot);
    // Subscribed before the first read, so no change falls between the two.
    self->refresh();
    if (!self->notifications) return;
    auto source = dispatch::ReadSource::create(self->notifications->fd(), self->watchQueue);
    source->setEventHandler([weak] {
      if (auto state = weak.lock()) {
        state->drainNotifications();
        state->refresh();
      }
    });
    // The sockets close on the watch queue, once the source can no longer read them.
    source->setCancelHandler([weak] {
      if (auto state = weak.lock()) {
        state->notifications.reset();
        state->tables.reset();
      }
    });
    vantorq::MutexLock lock(self->mutex);
    if (self->cancelled) {
      source->cancel();
      return;
    }
    self->source = source;
    source->activate();
  });
}

void NetlinkPathMonitor::cancel() {
  std::shared_ptr<dispatch::ReadSource> source;
  {
    vantorq::MutexLock lock(state_->mutex);
    state_->cancelled = true;
    state_->handler = nullptr;
    state_->queue = nullptr;
    source = std::move(state_->source);
  }
  if (source) source->cancel();
  // Whatever the watch queue still does for this monitor ends before cancel() returns, unless
  // cancel() is called from that queue itself.
  // (The notification socket closes in the source's cancel handler, which runs there too.)
  if (!state_->watchQueue->isCurrent()) {
    state_->watchQueue->sync([state = state_] {
      if (!state->notifications) state->tables.reset();
    });
  }
}

NetworkPath NetlinkPathMonitor::currentPath() const {
  vantorq::MutexLock lock(state_->mutex);
  return state_->path;
}

}  // namespace platform::extension
