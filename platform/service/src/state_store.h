// The service's persisted state: the VPN configurations, the user each belongs to, and the error
// that ended each one's last session. One compact JSON file in the state directory, replaced
// atomically on every change, so a crash at any moment leaves either the old or the new file.
// The file never grows beyond kMaxStateFileBytes (nor its configurations beyond kMaxStoredValues
// values): a change that would take it there is refused before anything is written, and the same
// bound applies when it is read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ipc/messages.h"

namespace platform::service {

// Room for the largest configuration a client may send (a host engine configuration of 2,000,000
// bytes, escaped), and small enough that every configuration stored still fits in one answer.
inline constexpr std::uintmax_t kMaxStateFileBytes = 15u * 1024 * 1024;
// The values (objects, arrays, texts, numbers) of all configurations together: a small text of
// many tiny values would take many times its size in memory. Below a message's bound, so that
// every configuration stored still fits in one answer.
inline constexpr std::size_t kMaxStoredValues = 80'000;

class StateStore {
 public:
  // Reads the state file. A damaged file is moved aside (its new name is logged) and what could be
  // read from it is kept; nothing is ever dropped silently.
  explicit StateStore(std::filesystem::path directory);

  // In the order they were first saved.
  const std::vector<ipc::ConfigurationRecord>& configurations() const { return configurations_; }
  const ipc::ConfigurationRecord* find(const std::string& identifier) const;
  // The user who first saved the configuration (root for one stored without an owner).
  std::optional<uid_t> ownerOf(const std::string& identifier) const;

  // Saves (adding or replacing) and writes the file; on failure nothing changes in memory either.
  // A new configuration belongs to `owner`; a replaced one keeps its owner.
  std::optional<Error> save(const ipc::ConfigurationRecord& record, uid_t owner);
  std::optional<Error> remove(const std::string& identifier);

  std::optional<Error> lastDisconnectError(const std::string& identifier) const;
  std::optional<Error> setLastDisconnectError(const std::string& identifier,
                                              std::optional<Error> error);

  // What startup found wrong with the file, for the log.
  const std::vector<std::string>& startupNotes() const { return startupNotes_; }

 private:
  // Writes the file with these configurations (in this order); nothing in memory changes.
  std::optional<Error> write(const std::vector<const ipc::ConfigurationRecord*>& list,
                             const std::map<std::string, uid_t>& owners,
                             const std::map<std::string, Error>& errors);
  std::vector<const ipc::ConfigurationRecord*> everything() const;
  void read();

  const std::filesystem::path directory_;
  const std::filesystem::path file_;
  std::vector<ipc::ConfigurationRecord> configurations_;
  std::map<std::string, uid_t> owners_;
  std::map<std::string, Error> lastErrors_;
  std::vector<std::string> startupNotes_;
};

// Writes `contents` to `path` so that a crash leaves the old or the new file: a new file beside
// it (mode 0600), fsync, rename over the old one, fsync of the directory.
std::optional<std::string> replaceFileAtomically(const std::filesystem::path& path,
                                                 const std::string& contents);

}  // namespace platform::service
