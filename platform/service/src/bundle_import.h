// Reading a bundle that a client names, with that client's rights and never root's.
//
// The service forks a reader that takes the client's user, group and supplementary groups before
// it opens anything, then runs this program afresh (`vantorq-platformd --read-bundle PATH`), so
// it holds none of the service's memory. The reader walks the bundle without following a
// symbolic link, reads only folders and regular files (nothing of /proc, /sys and their kind),
// and streams them over a socket. The service writes the stream into a new folder inside a
// staging folder that only root may enter; the stream is checked as hostile input (names, count,
// depth, size) whatever the reader claims. Nothing here blocks the service's thread: the stream
// is read as it becomes readable, and a reader that takes too long is killed.
//
// The stream: records of one kind byte, big-endian integers.
//   'D' u16 n, path[n]                          a folder (before anything inside it)
//   'F' u8 flags, u16 n, path[n], u64 size, bytes[size]   a regular file; flags bit 0: executable
//   'X' u16 n, text[n]                          the reader refuses the bundle, saying why
//   'Z'                                         the bundle is complete
// A path is relative to the bundle, its parts separated by '/'.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/ipc/channel.h"

namespace platform::service {

// Who asked, as the kernel recorded it when the client connected.
struct Requester {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// What one bundle may hold. Entries count folders and files alike.
struct BundleLimits {
  std::size_t maxEntries = 1000;
  std::uint64_t maxBytes = 512u * 1024 * 1024;
  std::size_t maxDepth = 16;
  std::size_t maxPathBytes = 1024;
  std::chrono::steady_clock::duration timeLimit = std::chrono::seconds(60);
};

class BundleImport : public std::enable_shared_from_this<BundleImport> {
 public:
  // Nothing on success (`target` then holds the copy), else why not (`target` is gone).
  using Completion = std::function<void(std::optional<Error> failure)>;

  // Starts a reader of `source` as `requester` from the program open at `readerProgram`. `target`
  // must not exist; its parent must be a folder only root may enter. The completion runs once, on
  // `io`'s thread, unless cancel() comes first.
  static std::shared_ptr<BundleImport> start(asio::io_context& io, int readerProgram,
                                             const Requester& requester,
                                             const std::filesystem::path& source,
                                             const std::filesystem::path& target,
                                             const BundleLimits& limits, Completion done);
  ~BundleImport();
  BundleImport(const BundleImport&) = delete;
  BundleImport& operator=(const BundleImport&) = delete;

  // Stops at once: the reader is killed, the partial copy removed, the completion never runs.
  void cancel();

  const std::filesystem::path& target() const { return target_; }

  BundleImport(asio::io_context& io, std::filesystem::path target, BundleLimits limits,
               Completion done);

 private:
  void readMore();
  void onReadable();
  // Takes what the stream holds; an error ends the import.
  std::optional<std::string> consume();
  std::optional<std::string> beginEntry(char kind, std::uint8_t flags, const std::string& path);
  void finish(std::optional<Error> failure);
  void stopReader();

  asio::io_context& io_;
  const std::filesystem::path target_;
  const BundleLimits limits_;
  Completion done_;
  pid_t pid_ = -1;
  ipc::Descriptor pidfd_;
  std::unique_ptr<asio::posix::stream_descriptor> stream_;
  asio::steady_timer timer_;
  ipc::Descriptor targetFd_;  // the copy's folder
  bool finished_ = false;

  // The record being read.
  std::string pending_;
  ipc::Descriptor file_;  // a file whose bytes are arriving
  std::uint64_t fileRemaining_ = 0;
  std::string filePath_;
  std::size_t entries_ = 0;
  std::uint64_t bytes_ = 0;
  bool complete_ = false;  // 'Z' seen
};

// The reader's side: streams the bundle at `path` to descriptor 3; the exit status is 0 when the
// whole stream was written.
int readBundleMain(const char* path);

// The argument that runs the program as a bundle reader.
inline constexpr const char* kReadBundleArgument = "--read-bundle";

}  // namespace platform::service
