// Where a session's network settings take effect. The service hands each session's settings to a
// backend and clears them when the session ends (or its extension dies).
//
// Real runs use the Linux backend (linux_network_backend.h), which creates the TUN device and
// applies addresses, routes and DNS; the recording one validates and keeps the settings in memory,
// for runs without the rights to change the machine's network.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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
  // Undoes what an earlier run left behind (it may have crashed); notes for the log.
  virtual std::vector<std::string> removeLeftovers() { return {}; }
};

// Why the settings cannot be applied as they are; none when they can.
std::optional<std::string> settingsProblem(const TunnelNetworkSettings& settings);
// The prefix length of a dotted IPv4 mask; none unless the mask's ones are contiguous.
std::optional<int> ipv4PrefixLength(const std::string& mask);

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
