/*
 * Takes over the system's resolver file for a tunnel that serves every name, and puts the original
 * back afterwards. The first apply() stores the original as one of three backup files, for
 * content, for a link's target or for a file that did not exist, and then swaps in the new text.
 * Which backup exists is the only record of what to undo, so restore() works the same in this run
 * and in a later one. New files are written beside their target, flushed and renamed, so readers
 * see the old or the new version.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "resolver_settings.h"

namespace platform::service {
namespace {

namespace fs = std::filesystem;

// Writes `text` to `path` and flushes it to disk before returning.
bool writeDurably(const fs::path& path, const std::string& text, mode_t mode) {
  // The mode counts only when the file is created, less the umask; a file that already exists
  // keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure too, since going round again might never end.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // The flush is done before the close and its result kept, so the descriptor is closed even when
  // the flush failed.
  bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

// An empty file gives an empty string, not nullopt, which is kept for a file that cannot be
// opened.
std::optional<std::string> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A rename survives a power loss only once the directory holding it is flushed as well. Failures
// are ignored, as the rename itself has already happened.
void syncDirectory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

class ResolverFile final : public ResolverSettings {
 public:
  ResolverFile(fs::path file, fs::path backupDirectory)
      : file_(std::move(file)), backups_(std::move(backupDirectory)) {}

  std::optional<std::string> apply(int, const DnsSettings& dns) override {
    // A file cannot scope servers to some domains: it only takes over when they serve all.
    bool everyDomain =
        dns.matchDomains && dns.matchDomains->size() == 1 && dns.matchDomains->front().empty();
    // When a tunnel moves from all names to some, the earlier takeover is undone here, and success
    // is reported because the system's own resolver stays in charge.
    if (!everyDomain || dns.servers.empty()) {
      revert();
      return std::nullopt;
    }
    if (auto problem = keepOriginal()) return problem;
    std::string text =
        "# Written by vantorq-platformd while the VPN tunnel runs; the original comes back when "
        "it stops.\n";
    // The C library reads three servers at most.
    for (std::size_t i = 0; i < dns.servers.size() && i < 3; ++i) {
      text += "nameserver " + dns.servers[i] + "\n";
    }
    if (auto problem = replaceFile(text, 0644)) return problem;
    return std::nullopt;
  }

  void revert() override { restore(); }

  std::optional<std::string> removeLeftovers() override {
    // No backup means that no earlier run left the file replaced, so there is nothing to note. A
    // failed restore is returned as a note as well.
    if (!hasBackup()) return std::nullopt;
    if (auto problem = restore()) return "the resolver file could not be restored: " + *problem;
    return "restored " + file_.string() + " left replaced by an earlier run";
  }

  std::string describe() const override { return "file " + file_.string(); }

 private:
  fs::path contentBackup() const { return backups_ / "resolv.conf"; }
  fs::path linkBackup() const { return backups_ / "resolv.conf.link"; }
  fs::path absentMarker() const { return backups_ / "resolv.conf.absent"; }

  // The half-written ".incoming" file does not count, so a backup interrupted before its rename is
  // simply made again.
  bool hasBackup() const {
    std::error_code ignored;
    return fs::exists(contentBackup(), ignored) || fs::exists(linkBackup(), ignored) ||
           fs::exists(absentMarker(), ignored);
  }

  // The original goes to the backup once; applying again (a server switch) keeps it.
  std::optional<std::string> keepOriginal() {
    if (hasBackup()) return std::nullopt;
    std::error_code error;
    fs::create_directories(backups_, error);
    if (error) return "cannot create " + backups_.string() + ": " + error.message();
    // The status of the path itself, without following a link: a link whose target is missing is
    // still kept as a link and not taken for an absent file.
    auto status = fs::symlink_status(file_, error);
    fs::path temporary = backups_ / ".incoming";
    fs::path target;
    if (!fs::exists(status)) {
      if (!writeDurably(temporary, "", 0600)) return "cannot write " + temporary.string();
      target = absentMarker();
    } else if (fs::is_symlink(status)) {
      // Only the link's target is kept, as the text of an ordinary file; restore() makes a link
      // from it again.
      auto link = fs::read_symlink(file_, error);
      if (error) return "cannot read the link " + file_.string();
      if (!writeDurably(temporary, link.string(), 0600))
        return "cannot write " + temporary.string();
      target = linkBackup();
    } else {
      auto text = readAll(file_);
      if (!text) return "cannot read " + file_.string();
      if (!writeDurably(temporary, *text, 0644)) return "cannot write " + temporary.string();
      target = contentBackup();
    }
    // The rename gives the finished backup its telling name in one step, so hasBackup() never sees
    // a partial one.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      return "cannot store the resolver backup: " + std::string(std::strerror(errno));
    }
    syncDirectory(backups_);
    return std::nullopt;
  }

  // Puts `text` at the file's path: by renaming a new file over it, or, where the path is a mount
  // point of its own (a network namespace's resolver file is bind-mounted), by rewriting it.
  std::optional<std::string> replaceFile(const std::string& text, mode_t mode) {
    std::error_code error;
    fs::path temporary = file_;
    temporary += ".vantorq-new";
    if (!writeDurably(temporary, text, mode)) return "cannot write " + temporary.string();
    if (::rename(temporary.c_str(), file_.c_str()) == 0) {
      syncDirectory(file_.parent_path());
      return std::nullopt;
    }
    // Saved at once, because removing the temporary file may change errno. EBUSY is what a mount
    // point answers to a rename, and only then is the file rewritten in place.
    int renameError = errno;
    fs::remove(temporary, error);
    if (renameError == EBUSY && writeDurably(file_, text, mode)) return std::nullopt;
    return "cannot replace " + file_.string() + ": " + std::strerror(renameError);
  }

  // The backups are removed only after the original is back. If a run ends between the two, the
  // next one restores the same original again, which does no harm.
  std::optional<std::string> restore() {
    std::error_code error;
    if (fs::exists(contentBackup(), error)) {
      auto text = readAll(contentBackup());
      if (!text) return "cannot read " + contentBackup().string();
      struct stat info {};
      mode_t mode = ::stat(contentBackup().c_str(), &info) == 0 ? info.st_mode & 07777 : 0644;
      // The original was not a link, so one found here came later. Rewriting in place would follow
      // it and change its target instead.
      if (fs::is_symlink(fs::symlink_status(file_, error))) fs::remove(file_, error);
      if (auto problem = replaceFile(*text, mode)) return problem;
    } else if (fs::exists(linkBackup(), error)) {
      auto link = readAll(linkBackup());
      if (!link) return "cannot read " + linkBackup().string();
      fs::path temporary = file_;
      temporary += ".vantorq-new";
      // A link cannot be created over an existing name, so a temporary file left by an interrupted
      // run goes first.
      fs::remove(temporary, error);
      fs::create_symlink(*link, temporary, error);
      if (error || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        return "cannot put back the link " + file_.string();
      }
    } else if (fs::exists(absentMarker(), error)) {
      // There was no file before the tunnel, so going back means removing the one written for it.
      fs::remove(file_, error);
    } else {
      return std::nullopt;
    }
    for (const auto& each : {contentBackup(), linkBackup(), absentMarker()}) {
      fs::remove(each, error);
    }
    syncDirectory(backups_);
    return std::nullopt;
  }

  const fs::path file_;
  const fs::path backups_;
};

}  // namespace

std::unique_ptr<ResolverSettings> makeResolverFile(std::filesystem::path file,
                                                   std::filesystem::path backupDirectory) {
  return std::make_unique<ResolverFile>(std::move(file), std::move(backupDirectory));
}

}  // namespace platform::service
