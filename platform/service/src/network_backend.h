// Where a session's network settings take effect. The service hands each session's settings to a
// backend and clears them when the session ends (or its extension dies).
//
// The backend in use today validates and records the settings without touching the machine's
// interfaces; the one that creates the TUN device and applies addresses, routes and DNS takes its
// place behind this interface.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/ipc/channel.h"
#include "platform/network_settings.h"

namespace platform::service {

class NetworkBackend {
 public:
  virtual ~NetworkBackend() = default;

  // Applies `settings` for the session (none clears them). On success it may hand back the
  // descriptor of the session's packet interface, which the extension then reads and writes.
  virtual std::optional<Error> apply(const std::string& session,
                                     const std::optional<TunnelNetworkSettings>& settings,
                                     ipc::Descriptor& packetInterface) = 0;
  // Undoes everything applied for the session.
  virtual void clear(const std::string& session) = 0;
  // What is applied now, per session, in the messages' JSON form (for `show`).
  virtual nlohmann::json describe() const = 0;
};

// Checks the settings the way a real interface would refuse them and keeps them in memory.
class RecordingNetworkBackend : public NetworkBackend {
 public:
  std::optional<Error> apply(const std::string& session,
                             const std::optional<TunnelNetworkSettings>& settings,
                             ipc::Descriptor& packetInterface) override;
  void clear(const std::string& session) override;
  nlohmann::json describe() const override;

 private:
  std::map<std::string, TunnelNetworkSettings> applied_;
};

}  // namespace platform::service
