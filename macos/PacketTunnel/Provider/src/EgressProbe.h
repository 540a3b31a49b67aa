// The egress probe's client: a SOCKS5 CONNECT to one target through the engine's loopback
// health-check inbound, then an HTTP HEAD request whose answer must begin with "HTTP/". Blocking,
// each send and receive bounded by the socket time-out given; used on the engine queue only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace EgressProbe {

// No value when an HTTP answer came back through the engine, else what failed.
std::optional<std::string> runSocksHTTPProbe(int socksPort, const std::string& host, bool isDomain,
                                             double socketTimeoutSeconds);

// Sends every byte, going on after short sends and interruptions; false when the peer is gone.
bool sendAll(int fd, const std::vector<std::uint8_t>& bytes);
// Exactly `count` bytes (none for a count of zero or less), or no value when the stream ends or
// fails first.
std::optional<std::vector<std::uint8_t>> receiveExactly(int fd, int count);

}  // namespace EgressProbe
