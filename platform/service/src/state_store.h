// The service's persisted state: the VPN configurations and the error that ended each one's last
// session. One JSON file in the state directory, replaced atomically on every change, so a crash
// at any moment leaves either the old or the new file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ipc/messages.h"

namespace platform::service {

class StateStore {
 public:
  // Reads the state file. A damaged file is moved aside (its new name is logged) and what could be
  // read from it is kept; nothing is ever dropped silently.
  explicit StateStore(std::filesystem::path directory);

  // In the order they were first saved.
  const std::vector<ipc::ConfigurationRecord>& configurations() const { return configurations_; }
  const ipc::ConfigurationRecord* find(const std::string& identifier) const;

  // Saves (adding or replacing) and writes the file; on failure nothing changes in memory either.
  std::optional<Error> save(const ipc::ConfigurationRecord& record);
  std::optional<Error> remove(const std::string& identifier);

  std::optional<Error> lastDisconnectError(const std::string& identifier) const;
  std::optional<Error> setLastDisconnectError(const std::string& identifier,
                                              std::optional<Error> error);

  // What startup found wrong with the file, for the log.
  const std::vector<std::string>& startupNotes() const { return startupNotes_; }

 private:
  std::optional<Error> write(const std::vector<ipc::ConfigurationRecord>& configurations,
                             const std::map<std::string, Error>& errors);
  void read();

  const std::filesystem::path directory_;
  const std::filesystem::path file_;
  std::vector<ipc::ConfigurationRecord> configurations_;
  std::map<std::string, Error> lastErrors_;
  std::vector<std::string> startupNotes_;
};

// Writes `contents` to `path` so that a crash leaves the old or the new file: a new file beside
// it (mode 0600), fsync, rename over the old one, fsync of the directory.
std::optional<std::string> replaceFileAtomically(const std::filesystem::path& path,
                                                 const std::string& contents);

}  // namespace platform::service
