#include "state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
// The file holds configurations only; far more than any machine needs, and a bound on reading.
constexpr std::uintmax_t kMaxFileBytes = 256u * 1024 * 1024;

std::string errnoText(const char* step) {
  return std::string(step) + ": " + std::strerror(errno);
}

}  // namespace

std::optional<std::string> replaceFileAtomically(const std::filesystem::path& path,
                                                 const std::string& contents) {
  std::string temporary = path.string() + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoText("open");
  ::fchmod(fd, 0600);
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
  int directory = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return errnoText("open directory");
  int synced = ::fsync(directory);
  ::close(directory);
  if (synced != 0) return errnoText("fsync directory");
  return std::nullopt;
}

StateStore::StateStore(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / kFileName) {
  read();
}

void StateStore::read() {
  std::error_code error;
  // A new file left by a crash before its rename is incomplete by definition; the old one holds.
  std::filesystem::remove(file_.string() + ".new", error);
  if (!std::filesystem::exists(file_, error)) return;

  bool damaged = false;
  auto size = std::filesystem::file_size(file_, error);
  json document;
  if (error || size > kMaxFileBytes) {
    damaged = true;
    startupNotes_.push_back("the state file cannot be read or is too large");
  } else {
    std::ifstream input(file_, std::ios::binary);
    std::stringstream text;
    text << input.rdbuf();
    document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
      damaged = true;
      startupNotes_.push_back("the state file is not a JSON object");
      document = json::object();
    } else if (document.value("version", 0) != kFormatVersion) {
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
        if (!record || record.value->identifier.empty() || find(record.value->identifier)) {
          damaged = true;
          startupNotes_.push_back(
              "a configuration could not be read: " +
              (record ? std::string("duplicate or empty identifier") : record.reason));
          continue;
        }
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
        if (find(identifier)) lastErrors_.emplace(identifier, std::move(*decoded.value));
      }
    }
  }
  if (damaged) {
    // Kept aside under a new name, so a person can recover what this reading could not.
    auto stamp = std::chrono::system_clock::now().time_since_epoch() / std::chrono::seconds(1);
    auto aside = file_.string() + ".damaged-" + std::to_string(stamp);
    std::filesystem::rename(file_, aside, error);
    startupNotes_.push_back(error ? "the damaged state file could not be moved aside: " +
                                        error.message()
                                  : "the damaged state file was kept as " + aside);
    if (!error) write(configurations_, lastErrors_);
  }
}

const ipc::ConfigurationRecord* StateStore::find(const std::string& identifier) const {
  for (const auto& record : configurations_) {
    if (record.identifier == identifier) return &record;
  }
  return nullptr;
}

std::optional<Error> StateStore::write(const std::vector<ipc::ConfigurationRecord>& configurations,
                                       const std::map<std::string, Error>& errors) {
  json document = {{"version", kFormatVersion}, {"configurations", json::array()}};
  for (const auto& record : configurations) {
    document["configurations"].push_back(ipc::encodeConfiguration(record));
  }
  json errorMap = json::object();
  for (const auto& [identifier, error] : errors) errorMap[identifier] = ipc::encodeError(error);
  document["lastDisconnectErrors"] = std::move(errorMap);
  if (auto failure = replaceFileAtomically(
          file_, document.dump(1, ' ', false, json::error_handler_t::replace) + "\n")) {
    return vpnError(VpnErrorCode::configurationReadWriteFailed,
                    "The VPN configuration could not be stored", *failure);
  }
  return std::nullopt;
}

std::optional<Error> StateStore::save(const ipc::ConfigurationRecord& record) {
  auto configurations = configurations_;
  bool replaced = false;
  for (auto& existing : configurations) {
    if (existing.identifier == record.identifier) {
      existing = record;
      replaced = true;
    }
  }
  if (!replaced) configurations.push_back(record);
  if (auto error = write(configurations, lastErrors_)) return error;
  configurations_ = std::move(configurations);
  return std::nullopt;
}

std::optional<Error> StateStore::remove(const std::string& identifier) {
  auto configurations = configurations_;
  std::erase_if(configurations,
                [&](const auto& record) { return record.identifier == identifier; });
  auto errors = lastErrors_;
  errors.erase(identifier);
  if (auto error = write(configurations, errors)) return error;
  configurations_ = std::move(configurations);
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
  if (errors.size() == lastErrors_.size() && !error) return std::nullopt;  // nothing changed
  if (auto failure = write(configurations_, errors)) return failure;
  lastErrors_ = std::move(errors);
  return std::nullopt;
}

}  // namespace platform::service
