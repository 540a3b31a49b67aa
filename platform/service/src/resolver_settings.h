// The system resolver's settings while a tunnel runs: either the tunnel's link in
// systemd-resolved (its servers, and the routing domain "~." so every name goes there), or a
// replaced resolver file whose original is kept in the state directory until it is put back.
// The backup is written before the file is touched and removed only after it is restored, so a
// crash at any point leaves something the next start can put back.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/network_settings.h"

namespace platform::service {

class ResolverSettings {
 public:
  virtual ~ResolverSettings() = default;
  // Makes `dns` the system's resolver settings for the link `interfaceIndex`; the reason when
  // it cannot.
  virtual std::optional<std::string> apply(int interfaceIndex, const DnsSettings& dns) = 0;
  // Undoes apply(); harmless when nothing is applied.
  virtual void revert() = 0;
  // Undoes what an earlier run left; a note for the log when there was something.
  virtual std::optional<std::string> removeLeftovers() = 0;
  virtual std::string describe() const = 0;
};

// Replaces `file` (normally /etc/resolv.conf), keeping its original under `backupDirectory`.
std::unique_ptr<ResolverSettings> makeResolverFile(std::filesystem::path file,
                                                   std::filesystem::path backupDirectory);

// systemd-resolved over the system bus; none when resolved does not run (or was not built in).
std::unique_ptr<ResolverSettings> makeResolvedSettings();

}  // namespace platform::service
