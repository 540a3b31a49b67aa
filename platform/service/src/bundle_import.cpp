/*
 * Copies a folder tree through a socket pair from a process holding the requester's identity, with
 * both ends of the stream kept here. start() makes the target and forks the reader, in which Walk
 * sends records through StreamWriter. In the service, readMore() waits, onReadable() reads,
 * consume() cuts the bytes into records and beginEntry() creates each folder or file; pending_,
 * file_ and fileRemaining_ carry a half-received record from one turn to the next. Success,
 * failure, timeout and cancel() all end in finish(), where the first outcome wins. A change to a
 * record's layout must be made on both sides.
 */
#include "bundle_import.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "platform/vpn_errors.h"

namespace platform::service {
namespace fs = std::filesystem;
namespace {

// The reader finds its end of the socket at this number after exec. start() places it there and
// readBundleMain() writes to it, so the two must agree.
constexpr int kStreamDescriptor = 3;
// Shared by both sides: the reader cuts its reason to this length, and consume() treats a longer
// one as malformed.
constexpr std::size_t kMaxReasonBytes = 1024;

Error importError(std::string reason) {
  return systemExtensionError(SystemExtensionErrorCode::validationFailed,
                              "The extension bundle could not be read", std::move(reason));
}

// Reads errno, so it must be called before any other call that could change it.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A path the stream names: parts that are neither empty, "." nor "..", within the bounds. Only
// this check stands between the stream and the staging folder.
std::optional<std::string> checkPath(const std::string& path, const BundleLimits& limits) {
  if (path.empty() || path.size() > limits.maxPathBytes) return "a name in the bundle is too long";
  std::size_t depth = 0;
  std::size_t start = 0;
  // The `<=` makes a trailing slash yield one last empty part: for "a/" start becomes 2, the
  // path's size, and the empty part is refused. "/a" and "a//b" fail the same way.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    // A NUL has to be refused because the path is later passed as a C string, which would end
    // there: "a\0b" would create "a".
    if (part.empty() || part == "." || part == ".." || part.size() > 255 ||
        part.find('\0') != std::string_view::npos) {
      return "the bundle names an entry that is not a plain path";
    }
    if (++depth > limits.maxDepth) return "the bundle's folders are nested too deeply";
    start = end + 1;
  }
  return std::nullopt;
}

// The bytes 01 02 give 1 * 256 + 2 = 258. The cast keeps a byte of 0x80 or more from being
// sign-extended and setting the higher bits. The caller makes sure that `count` bytes are present.
std::uint64_t bigEndian(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Folders of the kernel's own kinds: their "files" may block, never end, or read other
// processes' secrets; none belongs in a bundle.
bool isSpecialFilesystem(int fd) {
  struct statfs info {};
  // A filesystem that cannot be identified is treated as special, so doubt leads to refusal.
  if (::fstatfs(fd, &info) != 0) return true;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case TRACEFS_MAGIC:
    case DEBUGFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case NSFS_MAGIC:
    case BINFMTFS_MAGIC:
    case RDTGROUP_SUPER_MAGIC:
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- The service's side -----------------------------------------------------------------------

BundleImport::BundleImport(asio::io_context& io, fs::path target, BundleLimits limits,
                           Completion done)
    : io_(io), target_(std::move(target)), limits_(limits), done_(std::move(done)), timer_(io) {}

// Kills the reader if it still runs, but neither runs the completion nor removes the target; an
// owner that wants the partial copy gone calls cancel().
BundleImport::~BundleImport() {
  stopReader();
}

std::shared_ptr<BundleImport> BundleImport::start(asio::io_context& io, int readerProgram,
                                                  const Requester& requester,
                                                  const fs::path& source, const fs::path& target,
                                                  const BundleLimits& limits, Completion done) {
  auto reading = std::make_shared<BundleImport>(io, target, limits, std::move(done));
  auto fail = [&](std::string reason) {
    // Posted, so the completion does not run inside start(), before the caller holds the returned
    // object. The handler's strong reference keeps the import alive until then.
    asio::post(io, [reading, reason] { reading->finish(importError(reason)); });
    return reading;
  };
  if (::mkdir(target.c_str(), 0700) != 0) return fail(errnoText("cannot make " + target.string()));
  reading->targetFd_.reset(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!reading->targetFd_) return fail(errnoText("cannot open " + target.string()));
  if (readerProgram < 0) return fail("the bundle reader is not available");

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(errnoText("socketpair"));
  }
  ipc::Descriptor ours(pair[0]);
  ipc::Descriptor theirs(pair[1]);

  // Prepared before fork: after it the child calls nothing that allocates.
  std::string programName = "vantorq-platformd";
  std::string argument = kReadBundleArgument;
  std::string path = source.string();
  char* argv[] = {programName.data(), argument.data(), path.data(), nullptr};
  char* envp[] = {nullptr};
  const int streamFd = theirs.get();
  const pid_t parent = ::getpid();
  const std::vector<gid_t> groups = requester.groups;

  pid_t pid = ::fork();
  if (pid < 0) return fail(errnoText("fork"));
  if (pid == 0) {
    // Duplicated to 4 or above first, because the dup2 onto 3 would otherwise close the program's
    // descriptor if it happened to be 3.
    int program = ::fcntl(readerProgram, F_DUPFD_CLOEXEC, kStreamDescriptor + 1);
    // dup2 gives a copy without close-on-exec, but does nothing when streamFd is already 3.
    // Clearing the flag explicitly covers that case; without it the stream would close at exec.
    if (program < 0 || ::dup2(streamFd, kStreamDescriptor) < 0 ||
        ::fcntl(kStreamDescriptor, F_SETFD, 0) != 0) {
      ::_exit(126);
    }
    // Standard output and error go nowhere, so a failure in this child reaches the service as the
    // end of the stream, reported as "the bundle reader ended early".
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) ::_exit(126);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close_range(kStreamDescriptor + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::setsid();
    // The client's identity, whole, before anything is opened. A service that is not root has
    // no rights beyond its own user's to give away.
    if (::geteuid() == 0) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. Any failure ends the child before it has opened the bundle.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(requester.gid) != 0 ||
          ::setuid(requester.uid) != 0) {
        ::_exit(126);
      }
      // Checks that the change is permanent: for uid 1000, a setuid(0) that succeeds means root
      // could be regained, so the child stops.
      if (requester.uid != 0 && ::setuid(0) == 0) ::_exit(126);
    }
    // Set after the identity changed, which clears it; the reader ends with the service.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the service died before the prctl above, no death signal would come; a changed parent
    // reveals that case.
    if (::getppid() != parent) ::_exit(126);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    // A signal mask survives fork and exec, so signals blocked in the service would stay blocked
    // in the reader.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir("/") != 0) ::_exit(126);
    ::execveat(program, "", argv, envp, AT_EMPTY_PATH);
    ::_exit(127);
  }
  // The service must drop its copy of the reader's end. While it stayed open, read() would not
  // report the end of the stream after the reader died.
  theirs.reset();
  reading->pid_ = pid;
  // A pidfd becomes readable when the process exits, which lets stopReader() reap the reader
  // through the event loop.
  reading->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!reading->pidfd_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child is already reaped here, so its number may be reused; -1 keeps stopReader() from
    // signalling it.
    reading->pid_ = -1;
    return fail(errnoText("pidfd_open"));
  }
  ::fcntl(reading->pidfd_.get(), F_SETFD, FD_CLOEXEC);
  reading->stream_ = std::make_unique<asio::posix::stream_descriptor>(io, ours.release());
  reading->stream_->non_blocking(true);
  reading->timer_.expires_after(limits.timeLimit);
  // A weak reference, so the timer does not keep an abandoned import alive for the whole time
  // limit.
  std::weak_ptr<BundleImport> weak = reading;
  reading->timer_.async_wait([weak](const asio::error_code& error) {
    auto self = weak.lock();
    if (self && !error) self->finish(importError("the bundle was not read within the time limit"));
  });
  reading->readMore();
  return reading;
}

// Arms one wait; onReadable() arms the next. The handler holds the import weakly, so the owner
// must keep the returned pointer until the completion runs. Once locked, `self` keeps the object
// alive even if the completion drops the owner's reference.
void BundleImport::readMore() {
  stream_->async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak = weak_from_this()](const asio::error_code& error) {
                        auto self = weak.lock();
                        // Closing the stream in stopReader() also completes this wait, with an
                        // error; finished_ keeps that from being handled as a new failure.
                        if (!self || self->finished_) return;
                        if (error) return self->finish(importError(error.message()));
                        self->onReadable();
                      });
}

// Takes at most 16 reads of 64 KiB, 1 MiB, before yielding to the event loop. Data left in the
// socket makes the next wait complete at once.
void BundleImport::onReadable() {
  char buffer[64 * 1024];
  // A bounded amount per turn, so that one import cannot starve the service's clients.
  for (int turn = 0; turn < 16; ++turn) {
    ssize_t n = ::read(stream_->native_handle(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return finish(importError(errnoText("read")));
    // A complete or refused bundle has already returned through consume(), so an end of stream
    // seen here means that neither 'Z' nor 'X' arrived.
    if (n == 0) return finish(importError("the bundle reader ended early"));
    pending_.append(buffer, static_cast<std::size_t>(n));
    if (auto problem = consume()) return finish(importError(*problem));
    if (complete_) return finish(std::nullopt);
  }
  readMore();
}

// Works through pending_ with the cursor `at` and removes what was used at the end. A record that
// is not whole yet breaks out of the loop and stays for the next call. File bytes are written as
// they come, so pending_ does not grow with a file's size.
std::optional<std::string> BundleImport::consume() {
  std::size_t at = 0;
  auto available = [&] { return pending_.size() - at; };
  while (available() > 0) {
    // An open file means the next fileRemaining_ bytes are content whatever their values; a 'Z'
    // among them is not a record.
    if (file_) {
      // Bytes of the file being copied.
      std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(fileRemaining_, available()));
      for (std::size_t done = 0; done < take;) {
        ssize_t written = ::write(file_.get(), pending_.data() + at + done, take - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errnoText("cannot write " + filePath_);
        done += static_cast<std::size_t>(written);
      }
      at += take;
      fileRemaining_ -= take;
      if (fileRemaining_ == 0) file_.reset();
      continue;
    }
    const char kind = pending_[at];
    if (kind == 'Z') {
      // 'Z' must be the last byte received. Anything after it in the same read makes the import
      // fail.
      if (available() > 1) return "the bundle reader sent more after the end";
      complete_ = true;
      ++at;
      continue;
    }
    if (kind == 'X') {
      // Kind byte and 16-bit length come first; the text is awaited once the length has passed its
      // bound.
      if (available() < 3) break;
      std::size_t length = bigEndian(pending_, at + 1, 2);
      if (length > kMaxReasonBytes) return "the bundle reader sent a malformed stream";
      if (available() < 3 + length) break;
      std::string reason = pending_.substr(at + 3, length);
      // The text comes from the reader and ends up in an error message, so control characters such
      // as newlines become '?'.
      for (char& c : reason) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
      }
      return reason;
    }
    if (kind != 'D' && kind != 'F') return "the bundle reader sent a malformed stream";
    // The length is the header's last two bytes for both kinds: offset 1 of 3 for 'D', offset 2 of
    // 4 for 'F', whose flags byte comes first.
    const std::size_t header = kind == 'F' ? 4 : 3;
    if (available() < header) break;
    const std::uint8_t flags =
        kind == 'F' ? static_cast<std::uint8_t>(pending_[at + 1]) : std::uint8_t{0};
    const std::size_t length = bigEndian(pending_, at + header - 2, 2);
    if (length > limits_.maxPathBytes) return "a name in the bundle is too long";
    const std::size_t sizeBytes = kind == 'F' ? 8 : 0;
    // Nothing is consumed until the whole header is present. A file named "a/b" needs 4 + 3 + 8 =
    // 15 bytes before it can begin.
    if (available() < header + length + sizeBytes) break;
    std::string path = pending_.substr(at + header, length);
    if (kind == 'F') fileRemaining_ = bigEndian(pending_, at + header + length, 8);
    at += header + length + sizeBytes;
    if (auto problem = beginEntry(kind, flags, path)) return problem;
  }
  pending_.erase(0, at);
  return std::nullopt;
}

// Checks the path and the limits before touching the disk. For a file it expects fileRemaining_ to
// be set already and leaves file_ open, which switches consume() to copying content.
std::optional<std::string> BundleImport::beginEntry(char kind, std::uint8_t flags,
                                                    const std::string& path) {
  if (auto problem = checkPath(path, limits_)) return problem;
  if (++entries_ > limits_.maxEntries) {
    return "the bundle holds more than " + std::to_string(limits_.maxEntries) + " entries";
  }
  // Only the service writes below the staging folder, so the names resolve to what it made.
  if (kind == 'D') {
    // A repeated folder fails here because it exists, and one whose parent was not sent first
    // fails because the parent does not.
    if (::mkdirat(targetFd_.get(), path.c_str(), 0755) != 0) {
      return errnoText("cannot make the folder " + path);
    }
    return std::nullopt;
  }
  // bytes_ never exceeds maxBytes, so the subtraction cannot wrap, whereas adding a huge announced
  // size to bytes_ could. With 500 of 512 MiB used, a file of 13 MiB is refused before it is
  // created.
  if (fileRemaining_ > limits_.maxBytes - bytes_) {
    return "the bundle is larger than " + std::to_string(limits_.maxBytes >> 20) + " MiB";
  }
  bytes_ += fileRemaining_;
  // Executable bits are kept so the extension can run; nothing is writable but by the service.
  const mode_t mode = (flags & 1) ? 0755 : 0644;
  // O_EXCL makes a repeated name fail instead of overwriting the earlier file. The umask may
  // remove bits from the mode given here, so fchmod sets it exactly afterwards.
  file_.reset(::openat(targetFd_.get(), path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file_) return errnoText("cannot make the file " + path);
  ::fchmod(file_.get(), mode);
  filePath_ = path;
  // An empty file has no content to wait for; closing it now makes the next byte a record kind.
  if (fileRemaining_ == 0) file_.reset();
  return std::nullopt;
}

// Setting finished_ first makes later calls, such as a timeout already queued, do nothing. The
// reader is stopped and any failed copy removed before the completion runs, so the callback sees
// the final state.
void BundleImport::finish(std::optional<Error> failure) {
  if (finished_) return;
  finished_ = true;
  file_.reset();
  // A failed sync turns success into failure, and the copy is then removed like any other partial
  // one.
  if (!failure && ::fsync(targetFd_.get()) != 0) failure = importError(errnoText("fsync"));
  targetFd_.reset();
  stopReader();
  if (failure) {
    std::error_code ignored;
    fs::remove_all(target_, ignored);
  }
  // Moved to a local first, so the callback and what it captured are released when this call ends,
  // even if the import lives on.
  auto done = std::move(done_);
  done_ = nullptr;
  if (done) done(std::move(failure));
}

void BundleImport::cancel() {
  if (finished_) return;
  // Cleared before finish(), which then does the whole cleanup but has nothing to call.
  done_ = nullptr;
  finish(importError("cancelled"));
}

// Runs from finish() and again from the destructor; pid_ set to -1 makes the second run skip the
// kill.
void BundleImport::stopReader() {
  asio::error_code ignored;
  timer_.cancel();
  if (stream_) stream_->close(ignored);
  if (pid_ <= 0) return;
  // Its work is over either way. Reaped once it has gone, without waiting here: a reader stuck in
  // a slow filesystem ends only when that lets it.
  ::kill(pid_, SIGKILL);
  // The watcher takes over the pidfd, and its own handler holds it, so it outlives this import.
  // waitpid runs when the process has exited and therefore does not block the loop.
  auto watch = std::make_shared<asio::posix::stream_descriptor>(io_, pidfd_.release());
  watch->async_wait(asio::posix::stream_descriptor::wait_read,
                    [watch, pid = pid_](const asio::error_code&) { ::waitpid(pid, nullptr, 0); });
  pid_ = -1;
}

// ---- The reader's side ------------------------------------------------------------------------

namespace {

class StreamWriter {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}

  // Repeats until everything is written, as write() may take less than asked. False means the
  // stream is unusable and nothing further can be reported over it.
  bool put(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd_, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Sends the highest byte first, the inverse of bigEndian(): 258 in two bytes goes out as 01 02.
  // `count` may be at most 8, the size of the array.
  bool putInteger(std::uint64_t value, int count) {
    unsigned char bytes[8];
    for (int i = 0; i < count; ++i)
      bytes[i] = static_cast<unsigned char>(value >> (8 * (count - 1 - i)));
    return put(bytes, static_cast<std::size_t>(count));
  }
  bool putText(char kind, const std::string& text) {
    // The length field has 16 bits. Callers stay within it: paths are held to maxPathBytes and
    // reasons to kMaxReasonBytes, both 1024 here.
    return put(&kind, 1) && putInteger(text.size(), 2) && put(text.data(), text.size());
  }

 private:
  int fd_;
};

// State of one pass over the bundle. Its methods return false or -1 to stop, and readBundleMain()
// then looks at `broken` and `refusal` to learn why. Refusals are raised between records, so an
// 'X' can follow whatever was sent.
struct Walk {
  Walk(StreamWriter& writer, BundleLimits bounds) : out(writer), limits(bounds) {}

  StreamWriter& out;
  BundleLimits limits;
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  std::string refusal;  // why the bundle is refused; empty while it is not
  bool broken = false;  // the stream itself failed

  bool refuse(std::string why) {
    refusal = std::move(why);
    return false;
  }
  int refused(std::string why) {
    refuse(std::move(why));
    return -1;
  }
  bool streamFailed() {
    broken = true;
    return false;
  }

  // Opens `name` in `parent` as what it was found to be, never through a symbolic link; the
  // first open takes no action on the object (no device is ever opened for reading).
  int openEntry(int parent, const std::string& name, const std::string& path, struct stat& status,
                bool& isDirectory) {
    int probe = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) return refused(errnoText("cannot open " + path));
    int statResult = ::fstat(probe, &status);
    ::close(probe);
    if (statResult != 0) return refused(errnoText("cannot look at " + path));
    if (S_ISLNK(status.st_mode)) return refused(path + " is a symbolic link");
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
      return refused(path + " is not a regular file or folder");
    }
    isDirectory = S_ISDIR(status.st_mode);
    // O_NONBLOCK keeps the open from hanging if a FIFO was put in place of the file after the
    // probe, and O_NOCTTY keeps a terminal from becoming the controlling one.
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (isDirectory) flags |= O_DIRECTORY;
    int fd = ::openat(parent, name.c_str(), flags);
    if (fd < 0) return refused(errnoText("cannot open " + path));
    struct stat again {};
    // Swapped between the two opens: refused, not followed.
    if (::fstat(fd, &again) != 0 || again.st_dev != status.st_dev ||
        again.st_ino != status.st_ino || (again.st_mode & S_IFMT) != (status.st_mode & S_IFMT)) {
      ::close(fd);
      return refused(path + " changed while it was read");
    }
    if (isSpecialFilesystem(fd)) {
      ::close(fd);
      return refused(path + " is on a filesystem of the kernel's own");
    }
    // The caller gets the status of the descriptor it will read, so the announced size and the
    // executable flag belong to that file.
    status = again;
    return fd;
  }

  // Announces the size from `status` before reading, which commits the reader to exactly that many
  // bytes.
  bool copyFile(int fd, const std::string& path, const struct stat& status) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > limits.maxBytes - bytes) {
      return refuse("the bundle is larger than " + std::to_string(limits.maxBytes >> 20) + " MiB");
    }
    bytes += size;
    const char kind = 'F';
    const std::uint8_t flags = (status.st_mode & 0111) ? 1 : 0;
    if (!out.put(&kind, 1) || !out.put(&flags, 1) || !out.putInteger(path.size(), 2) ||
        !out.put(path.data(), path.size()) || !out.putInteger(size, 8)) {
      return streamFailed();
    }
    char buffer[64 * 1024];
    std::uint64_t left = size;
    bool changed = false;
    while (left > 0) {
      ssize_t n = ::read(fd, buffer,
                         static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Shorter than it said: the promised length is kept, and the bundle refused after it.
        changed = true;
        // If 100 bytes were announced and 60 could be read, 40 zeros follow. Without them the
        // service would take the 'X' record as file content.
        std::memset(buffer, 0, sizeof buffer);
        while (left > 0) {
          std::size_t chunk =
              static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
          if (!out.put(buffer, chunk)) return streamFailed();
          left -= chunk;
        }
        break;
      }
      if (!out.put(buffer, static_cast<std::size_t>(n))) return streamFailed();
      left -= static_cast<std::uint64_t>(n);
    }
    if (!changed) {
      // One byte beyond the announced size shows that the file grew after its status was taken.
      char extra;
      ssize_t n = ::read(fd, &extra, 1);
      changed = n > 0;
    }
    if (changed) return refuse(path + " changed while it was read");
    return true;
  }

  // Lists a folder completely, then handles its entries in order, calling itself for subfolders.
  // `directory` stays the caller's to close.
  bool walk(int directory, const std::string& prefix, std::size_t depth) {
    // closedir() closes the descriptor given to fdopendir(), so it gets a duplicate; `directory`
    // is still needed to open the entries.
    int listed = ::dup(directory);
    DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!stream) {
      if (listed >= 0) ::close(listed);
      return refuse(errnoText("cannot list " + (prefix.empty() ? std::string(".") : prefix)));
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(stream)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Bounds the list while it is built: with 990 entries counted and a limit of 1000, the
      // eleventh name here is refused, however many more the folder holds.
      if (entries + names.size() >= limits.maxEntries) {
        ::closedir(stream);
        return refuse("the bundle holds more than " + std::to_string(limits.maxEntries) +
                      " entries");
      }
      names.push_back(std::move(name));
    }
    ::closedir(stream);
    // readdir() returns names in no set order; sorting makes the stream the same for the same
    // bundle.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = prefix + name;
      if (path.size() > limits.maxPathBytes) return refuse("a name in the bundle is too long");
      if (++entries > limits.maxEntries) {
        return refuse("the bundle holds more than " + std::to_string(limits.maxEntries) +
                      " entries");
      }
      struct stat status {};
      bool isDirectory = false;
      int fd = openEntry(directory, name, path, status, isDirectory);
      if (fd < 0) return false;
      bool ok;
      if (isDirectory) {
        // With the limit of 16, a folder 15 parts deep is entered and one of 16 is refused. Files
        // in the former have 16 parts, the most checkPath() accepts.
        if (depth + 1 >= limits.maxDepth) {
          ::close(fd);
          return refuse("the bundle's folders are nested too deeply");
        }
        // The folder's record goes out before its contents, since the service can create an entry
        // only in a folder it has already made.
        ok = out.putText('D', path) ? walk(fd, path + "/", depth + 1) : streamFailed();
      } else {
        ok = copyFile(fd, path, status);
      }
      ::close(fd);
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

// Returns 0 for a refused bundle too, because the refusal travels in the stream; 1 means the
// stream itself failed. SIGPIPE is ignored so that a closed socket shows up as a failed write.
int readBundleMain(const char* path) {
  ::signal(SIGPIPE, SIG_IGN);
  StreamWriter out(kStreamDescriptor);
  Walk walk(out, BundleLimits{});
  const std::string name = path;
  // What the path is, looked at without following it, then opened as that.
  int root = -1;
  struct stat status {};
  int probe = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0 || ::fstat(probe, &status) != 0) {
    walk.refusal = errnoText("cannot open " + name);
  } else if (S_ISLNK(status.st_mode)) {
    walk.refusal = name + " is a symbolic link";
  } else if (!S_ISDIR(status.st_mode)) {
    walk.refusal = name + " is not a folder";
  } else {
    root = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (root < 0) {
      walk.refusal = errnoText("cannot open " + name);
    } else if (::fstat(root, &opened) != 0 || opened.st_dev != status.st_dev ||
               opened.st_ino != status.st_ino) {
      walk.refusal = name + " changed while it was read";
    } else if (isSpecialFilesystem(root)) {
      walk.refusal = name + " is on a filesystem of the kernel's own";
    } else {
      // The result is not needed here: `broken` and `refusal` hold the outcome and are examined
      // once the descriptors are closed.
      walk.walk(root, "", 0);
    }
  }
  if (probe >= 0) ::close(probe);
  if (root >= 0) ::close(root);
  if (walk.broken) return 1;
  if (!walk.refusal.empty()) {
    std::string reason = walk.refusal.substr(0, kMaxReasonBytes);
    return out.putText('X', reason) ? 0 : 1;
  }
  // Sent only after a walk with neither a refusal nor a broken stream; the service accepts the
  // copy on this byte alone.
  const char end = 'Z';
  return out.put(&end, 1) ? 0 : 1;
}

}  // namespace platform::service
