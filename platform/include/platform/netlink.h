// A small rtnetlink layer: build a request, send it and wait for the kernel's answer, walk a
// dump, and read the attributes of one message. Used by the service to set up the tunnel's device
// and by the extension's path monitor to watch links, addresses and routes.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::netlink {

// One request: a netlink header, the family's fixed header, then attributes.
class Request {
 public:
  // `header` is the family's fixed header (ifinfomsg, ifaddrmsg, rtmsg, fib_rule_hdr...).
  Request(std::uint16_t type, std::uint16_t flags, const void* header, std::size_t headerSize);

  Request& put(std::uint16_t type, const void* data, std::size_t size);
  Request& putU32(std::uint16_t type, std::uint32_t value) {
    return put(type, &value, sizeof value);
  }
  Request& putString(std::uint16_t type, std::string_view text);

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The attributes after a message's fixed header, by type (the last one wins when repeated).
using Attributes = std::map<std::uint16_t, std::span<const std::uint8_t>>;
Attributes attributesOf(const nlmsghdr* message, std::size_t fixedHeaderSize);
Attributes nestedAttributes(std::span<const std::uint8_t> payload);

template <typename T>
const T* fixedHeader(const nlmsghdr* message) {
  if (message->nlmsg_len < NLMSG_LENGTH(sizeof(T))) return nullptr;
  return reinterpret_cast<const T*>(NLMSG_DATA(message));
}

std::optional<std::uint32_t> u32Of(const Attributes& attributes, std::uint16_t type);
std::optional<std::string> stringOf(const Attributes& attributes, std::uint16_t type);

// Calls `each` for every complete message in `bytes`.
void forEachMessage(std::span<const std::uint8_t> bytes,
                    const std::function<void(const nlmsghdr*)>& each);

// A NETLINK_ROUTE socket. Requests are answered in order; not thread-safe.
class Socket {
 public:
  // `groups` are the RTMGRP_* multicast groups to join (0 for a request-only socket).
  static std::optional<Socket> open(std::uint32_t groups, std::string& whyNot);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }

  // Sends the request with an acknowledgement asked for; 0 on success, else the kernel's errno.
  int call(Request& request);
  // Sends a dump request and calls `each` for every message of the answer; 0 or an errno.
  int dump(Request& request, const std::function<void(const nlmsghdr*)>& each);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int send(Request& request);
  // Reads answers to `sequence` until the end of the dump or the acknowledgement.
  int receive(std::uint32_t sequence, const std::function<void(const nlmsghdr*)>* each);

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace platform::netlink
