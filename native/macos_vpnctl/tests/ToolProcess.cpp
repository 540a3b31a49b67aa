#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vpnctl::testing {
namespace {

struct Pipes {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  int errors[2] = {-1, -1};
  bool open() {
    return ::pipe2(input, O_CLOEXEC) == 0 && ::pipe2(output, O_CLOEXEC) == 0 &&
           ::pipe2(errors, O_CLOEXEC) == 0;
  }
};

std::vector<char*> argumentVector(const std::vector<std::string>& arguments) {
  std::vector<char*> vector;
  for (const auto& argument : arguments) vector.push_back(const_cast<char*>(argument.c_str()));
  vector.push_back(nullptr);
  return vector;
}

// In the child after fork: only calls that are safe there.
[[noreturn]] void becomeProgram(const Pipes& pipes, char* const* arguments) {
  // A group of its own (with its children), so that a program that hangs can be ended whole.
  ::setpgid(0, 0);
  ::dup2(pipes.input[0], STDIN_FILENO);
  ::dup2(pipes.output[1], STDOUT_FILENO);
  ::dup2(pipes.errors[1], STDERR_FILENO);
  ::execv(arguments[0], arguments);
  ::_exit(127);
}

// The orphan stays in the group its parent made.
[[noreturn]] void becomeOrphanedProgram(const Pipes& pipes, char* const* arguments) {
  ::dup2(pipes.input[0], STDIN_FILENO);
  ::dup2(pipes.output[1], STDOUT_FILENO);
  ::dup2(pipes.errors[1], STDERR_FILENO);
  ::execv(arguments[0], arguments);
  ::_exit(127);
}

// A program that ends without reading its input must not end the test with it.
void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

}  // namespace

ToolProcess::ToolProcess(const std::vector<std::string>& arguments) {
  ignoreBrokenPipes();
  Pipes pipes;
  if (!pipes.open()) return;
  auto vector = argumentVector(arguments);
  pid_ = ::fork();
  if (pid_ == 0) becomeProgram(pipes, vector.data());
  if (pid_ > 0) {
    ::setpgid(pid_, pid_);  // also here: whichever runs first
    group_ = pid_;
  }
  ::close(pipes.input[0]);
  ::close(pipes.output[1]);
  ::close(pipes.errors[1]);
  input_ = pipes.input[1];
  output_ = pipes.output[0];
  errors_ = pipes.errors[0];
}

ToolProcess ToolProcess::orphan(const std::vector<std::string>& arguments) {
  ignoreBrokenPipes();
  ToolProcess process;
  Pipes pipes;
  int reported[2];  // the grandchild's pid, from the middle process
  if (!pipes.open() || ::pipe2(reported, O_CLOEXEC) != 0) return process;
  auto vector = argumentVector(arguments);
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setpgid(0, 0);  // the grandchild's group, which outlives this process
    int gate[2];
    if (::pipe(gate) != 0) ::_exit(1);
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      // Waits for its parent to be gone: the gate's other end closes with it. The descriptors of
      // an exiting process close before its children are handed to their new parent, so the
      // hand-over is awaited too (bounded), or the tool could still see its dying parent.
      const pid_t parent = ::getppid();
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::close(gate[0]);
      for (int i = 0; i < 10000 && ::getppid() == parent; ++i) ::usleep(1000);
      becomeOrphanedProgram(pipes, vector.data());
    }
    (void)!::write(reported[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(reported[1]);
  pid_t grandchild = -1;
  if (::read(reported[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
  ::close(reported[0]);
  int ignored;
  ::waitpid(middle, &ignored, 0);
  ::close(pipes.input[0]);
  ::close(pipes.output[1]);
  ::close(pipes.errors[1]);
  process.pid_ = grandchild;  // adopted by process 1: the test program in its namespace
  process.group_ = middle;
  process.input_ = pipes.input[1];
  process.output_ = pipes.output[0];
  process.errors_ = pipes.errors[0];
  return process;
}

ToolProcess::ToolProcess(ToolProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      errors_(std::exchange(other.errors_, -1)),
      buffered_(std::move(other.buffered_)),
      everything_(std::move(other.everything_)),
      lines_(std::move(other.lines_)) {}

ToolProcess::~ToolProcess() {
  if (group_ > 0) ::kill(-group_, SIGKILL);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  closeFd(input_);
  closeFd(output_);
  closeFd(errors_);
}

bool ToolProcess::write(const std::string& text) {
  if (input_ < 0) return false;
  return ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ToolProcess::closeInput() {
  closeFd(input_);
}

bool ToolProcess::fill() {
  if (output_ < 0) return false;
  pollfd descriptor{output_, POLLIN, 0};
  const int ready =
      ::poll(&descriptor, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  if (ready <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(output_, buffer, sizeof buffer);
  if (n <= 0) return false;
  buffered_.append(buffer, static_cast<std::size_t>(n));
  everything_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<nlohmann::json> ToolProcess::nextLine() {
  for (;;) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      lines_.push_back(line);
      return nlohmann::json::parse(line, nullptr, false);
    }
    if (!fill()) return std::nullopt;
  }
}

Finished ToolProcess::finish() {
  Finished finished;
  closeInput();
  // Both outputs to their end, within kPatience; a program still running then is ended.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool killed = false;
  while (output_ >= 0 || errors_ >= 0) {
    pollfd descriptors[2];
    nfds_t count = 0;
    for (int fd : {output_, errors_}) {
      if (fd >= 0) descriptors[count++] = {fd, POLLIN, 0};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready =
        ::poll(descriptors, count, killed ? -1 : std::max<int>(0, static_cast<int>(left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ADD_FAILURE() << "the program did not end within the patience; ended it";
      if (group_ > 0) ::kill(-group_, SIGKILL);
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      killed = true;
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (descriptors[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(descriptors[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      const bool isOutput = descriptors[i].fd == output_;
      if (n <= 0) {
        closeFd(isOutput ? output_ : errors_);
        continue;
      }
      if (isOutput) {
        buffered_.append(buffer, static_cast<std::size_t>(n));
        everything_.append(buffer, static_cast<std::size_t>(n));
      } else {
        finished.errors.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) finished.exitCode = WEXITSTATUS(status);
  }
  group_ = -1;
  finished.lines = lines_;
  std::size_t start = 0;
  for (std::size_t end; (end = buffered_.find('\n', start)) != std::string::npos; start = end + 1) {
    finished.lines.push_back(buffered_.substr(start, end - start));
  }
  if (start < buffered_.size()) finished.lines.push_back(buffered_.substr(start));
  finished.output = everything_;
  return finished;
}

::testing::AssertionResult wellFormedOutput(const Finished& finished) {
  if (!finished.output.empty() && finished.output.back() != '\n') {
    return ::testing::AssertionFailure()
           << "the output does not end with a line feed: " << finished.output;
  }
  for (const auto& line : finished.lines) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_object()) return ::testing::AssertionFailure() << "not an object: " << line;
    if (value.dump() != line) return ::testing::AssertionFailure() << "not compact: " << line;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vpnctl::testing
