// Drives the real platform service in-process: the input is what one client writes on the
// service's socket, in chunks the first byte picks, followed by the end of the client's stream.
// Beyond the sanitizers, the service must answer only with well-formed frames, and must hold no
// descriptor of the client once it is gone.

// First, as in the service's own files: Asio picks its handler allocator by which standard headers
// came before it, and every file sharing its inline functions must pick the same one.
#include "service.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "bundle_verifier.h"
#include "network_backend.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/messages.h"

namespace {

namespace fs = std::filesystem;
using platform::ipc::FrameDecoder;

// A fresh service now and then keeps what one input finds close to what replaying it alone finds,
// and keeps the state file (rewritten whole on every save) small.
constexpr unsigned kInputsPerService = 256;
constexpr std::uintmax_t kMaxStateFileBytes = 256 * 1024;
// Bounds on the rounds of the service's loop: a send the socket does not take, and waiting for
// the service to end the connection once the client has.
constexpr int kMaxStalledSends = 1000;
constexpr int kMaxEndRounds = 200;
constexpr int kMaxSettleRounds = 1000;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_service_frames: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string primaryGroup() {
  if (group* entry = ::getgrgid(::getgid())) return entry->gr_name;
  return "root";
}

fs::path makeDirectory() {
  // On tmpfs the fsync of every save costs nothing.
  std::error_code error;
  fs::path base =
      fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "vantorq-fuzz-service.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("mkdtemp", std::strerror(errno));
  return pattern;
}

// Pipes are left out: the sanitizers' symbolizer, started the first time libFuzzer names a new
// function, keeps two open, and nothing a client does makes the service open one.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat status {};
    int fd = std::atoi(entry.path().filename().c_str());
    if (::fstat(fd, &status) == 0 && !S_ISFIFO(status.st_mode)) ++count;
  }
  return count;
}

// What each open descriptor is, for the report of one left open.
std::string describeDescriptors() {
  std::string text;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    text += "\n  " + entry.path().filename().string() + " -> " +
            fs::read_symlink(entry.path(), error).string();
  }
  return text;
}

// One sendmsg of `bytes` with `count` copies of `fd` attached (more than the service takes in one
// message, when the input says so).
ssize_t sendWithCopies(int socket, std::string_view bytes, int fd, std::size_t count) {
  constexpr std::size_t kMaxCopies = 7;
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxCopies)] = {};
  if (count > 0) {
    count = std::min(count, kMaxCopies);
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * count);
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof fd);
    }
  }
  return ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

class Harness {
 public:
  Harness() : directory_(makeDirectory()), attached_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    if (!attached_) fail("open /dev/null", std::strerror(errno));
    platform::service::ServiceOptions options;
    options.socketPath = directory_ / "platform.sock";
    options.stateDirectory = directory_ / "state";
    options.group = primaryGroup();
    options.autoApprove = false;
    // Absent: an activation is refused before any reader process starts.
    options.bundleReader = directory_ / "no-bundle-reader";
    service_ = std::make_unique<platform::service::Service>(
        io_, options, platform::service::makeRefusingVerifier("fuzzing"),
        std::make_unique<platform::service::RecordingNetworkBackend>());
    if (auto failure = service_->start()) fail("the service did not start", *failure);
    socketPath_ = options.socketPath.string();
    stateFile_ = options.stateDirectory / "configurations.json";
    settle();
    descriptors_ = openDescriptors();
  }

  ~Harness() {
    service_->shutdown([] {});
    settle();
    service_.reset();
    settle();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  bool worn() const {
    std::error_code error;
    auto size = fs::file_size(stateFile_, error);
    return !error && size > kMaxStateFileBytes;
  }

  void serve(std::size_t chunk, std::size_t copies, std::string_view bytes) {
    platform::ipc::Descriptor client(
        ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!client) fail("socket", std::strerror(errno));
    sockaddr_un address{};
    if (socketPath_.size() >= sizeof address.sun_path) fail("socket path too long", socketPath_);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail("connect", std::strerror(errno));
    }
    FrameDecoder replies;
    bool ended = false;

    std::size_t offset = 0;
    int stalls = 0;
    while (offset < bytes.size()) {
      std::string_view piece = bytes.substr(offset, chunk);
      ssize_t sent = offset == 0 ? sendWithCopies(client.get(), piece, attached_.get(), copies)
                                 : ::send(client.get(), piece.data(), piece.size(),
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        offset += static_cast<std::size_t>(sent);
        stalls = 0;
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (++stalls > kMaxStalledSends) break;
      } else {
        break;  // the service ended the connection
      }
      runOnce();
      drain(client.get(), replies, ended);
    }

    ::shutdown(client.get(), SHUT_WR);
    for (int round = 0; round < kMaxEndRounds && !ended; ++round) {
      // Everything travels within this process: with nothing ready the service waits for a timer.
      if (runOnce() == 0) io_.run_one_for(std::chrono::milliseconds(1));
      drain(client.get(), replies, ended);
    }
    client.reset();
    settle();
    if (std::size_t open = openDescriptors(); open > descriptors_) {
      fail("descriptors left open after the client went", std::to_string(open) + " open, " +
                                                              std::to_string(descriptors_) +
                                                              " before:" + describeDescriptors());
    }
  }

 private:
  std::size_t runOnce() {
    if (io_.stopped()) io_.restart();
    return io_.poll();
  }

  // Runs what is ready until nothing is, within a bound.
  void settle() {
    for (int round = 0; round < kMaxSettleRounds && runOnce() > 0; ++round) {
    }
  }

  // Reads what the service sent; every frame must be one the wire format allows.
  static void drain(int fd, FrameDecoder& replies, bool& ended) {
    char buffer[64 * 1024];
    while (!ended) {
      ssize_t received = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (received < 0 && errno == EINTR) continue;
      if (received < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
        break;
      }
      if (received == 0) {
        ended = true;
        break;
      }
      replies.feed(std::string_view(buffer, static_cast<std::size_t>(received)));
      while (auto item = replies.next()) {
        if (auto* failure = std::get_if<FrameDecoder::Failure>(&*item)) {
          fail("the service sent a malformed frame", failure->reason);
        }
        const auto& message = std::get<nlohmann::json>(*item);
        if (!platform::ipc::textMember(message, "type")) {
          fail("the service sent a message without a type", message.dump());
        }
      }
    }
  }

  const fs::path directory_;
  platform::ipc::Descriptor attached_;  // what the client passes along, when the input says so
  asio::io_context io_;
  std::unique_ptr<platform::service::Service> service_;
  std::string socketPath_;
  fs::path stateFile_;
  std::size_t descriptors_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static std::unique_ptr<Harness> harness;
  static unsigned inputs = 0;
  if (!harness || inputs % kInputsPerService == 0 || harness->worn()) {
    harness.reset();
    harness = std::make_unique<Harness>();
  }
  ++inputs;
  // The first byte picks the chunk size, so frames split across reads are explored too, and how
  // many descriptors travel with the first byte (up to 7: more than a message may carry).
  std::size_t chunk = data[0] % 32 + 1;
  std::size_t copies = data[0] >> 5;
  harness->serve(chunk, copies,
                 std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
