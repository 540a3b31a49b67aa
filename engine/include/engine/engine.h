// The stand-in proxy engine: runs one JSON configuration document (inbounds, outbounds, routing,
// DNS, policy, log) on an event loop of its own until it is closed.
//
// Thread-safety: startInstance may be called from any thread. An Instance is driven by one
// caller at a time; close() stops every part of it, closes every socket it opened and joins every
// thread it started. The TUN inbound's descriptor (environment variable "xray.tun.fd") belongs to
// the caller and is never closed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// An inbound that listens for proxy clients: its tag, its protocol ("socks" or "http") and the
// address it is bound to ("127.0.0.1:1080", "[::1]:1080").
struct ListeningInbound {
  std::string tag;
  std::string protocol;
  std::string address;
  bool operator==(const ListeningInbound&) const = default;
};

class Instance {
 public:
  virtual ~Instance() = default;  // closes the instance if it still runs
  // The listening inbounds, in the order of the document.
  virtual std::vector<ListeningInbound> listening() const = 0;
  // Stops the instance. Nothing when it stopped cleanly, else the failure's text. Idempotent.
  virtual std::optional<std::string> close() = 0;
};

struct StartOutcome {
  std::unique_ptr<Instance> instance;  // set exactly when error is empty
  std::string error;                   // English text naming what was refused and where
};

// The largest configuration an instance is started from; larger ones are refused. Room above what
// the host policy admits (2,000,000 bytes) plus the sections it adds.
inline constexpr std::size_t kMaxConfigBytes = 4'194'304;

// Creates and starts an instance from configuration bytes of the named format. The only format
// is "json". A refusal leaves nothing running and nothing open.
StartOutcome startInstance(std::string_view format, std::string_view bytes);

}  // namespace engine
