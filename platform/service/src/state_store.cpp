/*
 * Keeps the configurations, their owners and their last errors in memory, mirrored in one JSON
 * file. Loading runs once, from the constructor: each entry that decodes is kept, and a damaged
 * file is set aside. Changes run the other way: a public method builds the state as it would be,
 * write() serializes it and checks the bounds, replaceFileAtomically() puts it on disk, and only
 * then do the members change. No lock is taken, so calls that change a store must not overlap with
 * others.
 */
#include "state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/vpn_errors.h"

namespace platform::service {
namespace {

using json = nlohmann::json;
constexpr const char* kFileName = "configurations.json";
constexpr int kFormatVersion = 1;
constexpr const char* kOwnerMember = "owner";

// Objects, arrays and plain values, each counted once.
std::size_t countValues(const json& value) {
  // The value itself counts as one, so {"a":[1,2]} gives 4: the object, the array and two numbers.
  // Member names are not counted.
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const auto& member : value) count += countValues(member);
  }
  return count;
}

// Reads errno, so it has to run straight after the failing call, before close or unlink can change
// it.
std::string errnoText(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> replaceFileAtomically(const std::filesystem::path& path,
                                                 const std::string& contents) {
  // Beside the target, so the rename stays within one file system. read() removes a leftover under
  // this same suffix.
  std::string temporary = path.string() + ".new";
  // O_NOFOLLOW refuses a symbolic link at the temporary name. The mode given here counts only when
  // the file is created, and the umask narrows it, hence the fchmod after it.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoText("open");
  ::fchmod(fd, 0600);
  // One write may take fewer bytes than it was offered, so each round goes on from what has been
  // written so far.
  std::size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = errnoText("write");
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on a
  // file whose contents never arrived.
  if (::fsync(fd) != 0) {
    std::string error = errnoText("fsync");
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    std::string error = errnoText("rename");
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename is a change to the directory, which needs its own fsync to outlast a power loss.
  int directory = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return errnoText("open directory");
  int synced = ::fsync(directory);
  ::close(directory);
  if (synced != 0) return errnoText("fsync directory");
  return std::nullopt;
}

// file_ is built from directory_, which works because the header declares directory_ first.
StateStore::StateStore(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / kFileName) {
  read();
}

// Damage does not end the reading: it sets a flag, adds a note and goes on with what is left.
// Moving the file aside waits until the end, when everything readable is in memory.
void StateStore::read() {
  std::error_code error;
  // A new file left by a crash before its rename is incomplete by definition; the old one holds.
  std::filesystem::remove(file_.string() + ".new", error);
  // No file is an ordinary first start: the store stays empty and no note is made.
  if (!std::filesystem::exists(file_, error)) return;

  bool damaged = false;
  auto size = std::filesystem::file_size(file_, error);
  // Stays null when the file is not read. find() on a null value returns end(), so both sections
  // below are then skipped.
  json document;
  if (error || size > kMaxStateFileBytes) {
    damaged = true;
    startupNotes_.push_back("the state file cannot be read or is too large");
  } else {
    std::ifstream input(file_, std::ios::binary);
    std::stringstream text;
    text << input.rdbuf();
    // With exceptions turned off, text that does not parse comes back as a discarded value instead
    // of throwing.
    document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
      damaged = true;
      startupNotes_.push_back("the state file is not a JSON object");
      document = json::object();
    } else if (document.value("version", 0) != kFormatVersion) {
      // The document is kept despite its version, so entries that still decode are loaded below.
      damaged = true;
      startupNotes_.push_back("the state file has an unknown format version");
    }
  }
  if (auto list = document.find("configurations"); list != document.end()) {
    if (!list->is_array()) {
      damaged = true;
      startupNotes_.push_back("the configurations are not a list");
    } else {
      for (const auto& item : *list) {
        auto record = ipc::decodeConfiguration(item);
        // Stored before configurations had owners: root's, so no member sees another's.
        uid_t owner = 0;
        bool ownerValid = true;
        if (record && item.contains(kOwnerMember)) {
          const auto& value = item[kOwnerMember];
          // Parsed whole numbers from zero up are unsigned, so 1000 passes while -1 and 1.5 do
          // not. 4294967295 is left out because it equals uid_t(-1), which system calls take as no
          // user at all.
          ownerValid = value.is_number_unsigned() && value.get<std::uint64_t>() < 0xffffffffu;
          if (ownerValid) owner = static_cast<uid_t>(value.get<std::uint64_t>());
        }
        // find() looks through what has been loaded so far, so of two entries with one identifier
        // the first is kept.
        if (!record || !ownerValid || record.value->identifier.empty() ||
            find(record.value->identifier)) {
          damaged = true;
          startupNotes_.push_back("a configuration could not be read: " +
                                  (!record       ? record.reason
                                   : !ownerValid ? std::string("its owner is not a user id")
                                                 : std::string("duplicate or empty identifier")));
          continue;
        }
        // Must come before the move below, which may empty the identifier used as key here.
        owners_[record.value->identifier] = owner;
        configurations_.push_back(std::move(*record.value));
      }
    }
  }
  if (auto errors = document.find("lastDisconnectErrors"); errors != document.end()) {
    if (!errors->is_object()) {
      damaged = true;
      startupNotes_.push_back("the disconnect errors are not an object");
    } else {
      for (const auto& [identifier, value] : errors->items()) {
        auto decoded = ipc::decodeError(value);
        if (!decoded) {
          damaged = true;
          startupNotes_.push_back("a disconnect error could not be read: " + decoded.reason);
          continue;
        }
        // Only for a configuration loaded above, which is why the configurations are read first.
        if (find(identifier)) lastErrors_.emplace(identifier, std::move(*decoded.value));
      }
    }
  }
  if (damaged) {
    // Kept aside under a new name, so a person can recover what this reading could not.
    auto stamp = std::chrono::system_clock::now().time_since_epoch() / std::chrono::seconds(1);
    // Dividing by one second gives a plain count, so a name ends like ".damaged-1700000000".
    auto aside = file_.string() + ".damaged-" + std::to_string(stamp);
    std::filesystem::rename(file_, aside, error);
    startupNotes_.push_back(error ? "the damaged state file could not be moved aside: " +
                                        error.message()
                                  : "the damaged state file was kept as " + aside);
    // If the move failed, the damaged file still has its usual name, and writing now would replace
    // the only copy.
    if (!error) write(everything(), owners_, lastErrors_);
  }
}

// The pointer leads into configurations_, so a later save or remove may invalidate it.
const ipc::ConfigurationRecord* StateStore::find(const std::string& identifier) const {
  for (const auto& record : configurations_) {
    if (record.identifier == identifier) return &record;
  }
  return nullptr;
}

std::optional<uid_t> StateStore::ownerOf(const std::string& identifier) const {
  auto found = owners_.find(identifier);
  if (found == owners_.end()) return std::nullopt;
  return found->second;
}

// Takes the state as arguments rather than from the members, so a caller can try a change on disk
// before making it in memory.
std::optional<Error> StateStore::write(const std::vector<const ipc::ConfigurationRecord*>& list,
                                       const std::map<std::string, uid_t>& owners,
                                       const std::map<std::string, Error>& errors) {
  // Written item by item, compactly: neither a second copy of every configuration nor
  // indentation (which would multiply a deeply nested value's size) is ever held.
  std::size_t values = 0;
  std::string contents = "{\"version\":" + std::to_string(kFormatVersion) + ",\"configurations\":[";
  for (const auto* record : list) {
    json item = ipc::encodeConfiguration(*record);
    auto owner = owners.find(record->identifier);
    // Added to the encoded configuration itself, where read() looks for it.
    item[kOwnerMember] = owner == owners.end() ? uid_t{0} : owner->second;
    values += countValues(item);
    // Each item ends with '}', so a final '[' means that none has been added yet and no comma is
    // due.
    if (contents.back() != '[') contents += ',';
    // Invalid UTF-8 is written as the replacement character; the default handler would throw.
    contents += item.dump(-1, ' ', false, json::error_handler_t::replace);
    // Stops at the first item past the bound, so the text is not built much further. The
    // unfinished list never reaches the disk, because the size check below refuses it.
    if (contents.size() > kMaxStateFileBytes) break;
  }
  json errorMap = json::object();
  for (const auto& [identifier, error] : errors) errorMap[identifier] = ipc::encodeError(error);
  contents += "],\"lastDisconnectErrors\":" +
              errorMap.dump(-1, ' ', false, json::error_handler_t::replace) + "}\n";
  auto refuse = [](std::string why) {
    return vpnError(VpnErrorCode::configurationReadWriteFailed,
                    "The VPN configuration could not be stored", std::move(why));
  };
  if (contents.size() > kMaxStateFileBytes) {
    return refuse("the stored configurations would take more than " +
                  std::to_string(kMaxStateFileBytes / (1024 * 1024)) + " MiB");
  }
  // Exactly kMaxStoredValues still passes. Disconnect errors count towards the size in bytes but
  // not towards this number.
  if (values > kMaxStoredValues) {
    return refuse("the stored configurations would hold more than " +
                  std::to_string(kMaxStoredValues) + " values");
  }
  if (auto failure = replaceFileAtomically(file_, contents)) return refuse(*failure);
  return std::nullopt;
}

// Pointers spare a copy of each configuration. They hold only until configurations_ changes, so
// callers finish with the list before they touch it.
std::vector<const ipc::ConfigurationRecord*> StateStore::everything() const {
  std::vector<const ipc::ConfigurationRecord*> list;
  for (const auto& record : configurations_) list.push_back(&record);
  return list;
}

std::optional<Error> StateStore::save(const ipc::ConfigurationRecord& record, uid_t owner) {
  // The file is written as it will be; memory changes only once it has been.
  auto list = everything();
  auto found = std::find_if(list.begin(), list.end(), [&](const auto* existing) {
    return existing->identifier == record.identifier;
  });
  const bool replacing = found != list.end();
  auto owners = owners_;
  // A replacement takes the old record's place in the list, so the order stays, and `owner` is
  // ignored.
  if (replacing) {
    *found = &record;
  } else {
    list.push_back(&record);
    owners[record.identifier] = owner;
  }
  if (auto error = write(list, owners, lastErrors_)) return error;
  if (replacing) {
    for (auto& existing : configurations_) {
      if (existing.identifier == record.identifier) existing = record;
    }
  } else {
    configurations_.push_back(record);
  }
  owners_ = std::move(owners);
  return std::nullopt;
}

// An unknown identifier is no error: nothing is filtered out and the file is written with the same
// contents. The last error goes too, so a configuration saved later under this identifier starts
// without one.
std::optional<Error> StateStore::remove(const std::string& identifier) {
  auto list = everything();
  std::erase_if(list, [&](const auto* record) { return record->identifier == identifier; });
  auto owners = owners_;
  owners.erase(identifier);
  auto errors = lastErrors_;
  errors.erase(identifier);
  if (auto error = write(list, owners, errors)) return error;
  std::erase_if(configurations_,
                [&](const auto& record) { return record.identifier == identifier; });
  owners_ = std::move(owners);
  lastErrors_ = std::move(errors);
  return std::nullopt;
}

std::optional<Error> StateStore::lastDisconnectError(const std::string& identifier) const {
  auto found = lastErrors_.find(identifier);
  if (found == lastErrors_.end()) return std::nullopt;
  return found->second;
}

std::optional<Error> StateStore::setLastDisconnectError(const std::string& identifier,
                                                        std::optional<Error> error) {
  auto errors = lastErrors_;
  if (error) {
    errors.insert_or_assign(identifier, *error);
  } else {
    errors.erase(identifier);
  }
  // When clearing, an equal size means there was nothing to erase, and the write is spared.
  // `!error` is needed because replacing one error by another also leaves the size as it was.
  if (errors.size() == lastErrors_.size() && !error) return std::nullopt;  // nothing changed
  if (auto failure = write(everything(), owners_, errors)) return failure;
  lastErrors_ = std::move(errors);
  return std::nullopt;
}

}  // namespace platform::service
