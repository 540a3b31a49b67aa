#include "extension_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::service {

std::optional<LaunchedExtension> launchExtension(const std::filesystem::path& executable,
                                                 const std::optional<ExtensionUser>& user,
                                                 const std::vector<std::string>& environment,
                                                 std::string& whyNot) {
  ipc::Descriptor program(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!program) {
    whyNot = "cannot open " + executable.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    whyNot = std::string("socketpair: ") + std::strerror(errno);
    return std::nullopt;
  }
  ipc::Descriptor ours(pair[0]);
  ipc::Descriptor theirs(pair[1]);

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argumentText = {executable.filename().string()};
  std::vector<char*> argv;
  for (auto& text : argumentText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environmentText = environment;
  std::vector<char*> envp;
  for (auto& text : environmentText) envp.push_back(text.data());
  envp.push_back(nullptr);
  const int programFd = program.get();
  const int channelFd = theirs.get();

  pid_t pid = ::fork();
  if (pid < 0) {
    whyNot = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    // The channel lands on its agreed number; the program's descriptor must stay open up to the
    // exec, so it moves above it.
    int programCopy = ::fcntl(programFd, F_DUPFD_CLOEXEC, kExtensionChannelDescriptor + 1);
    if (programCopy < 0 || ::dup2(channelFd, kExtensionChannelDescriptor) < 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      if (devnull > 2) ::close(devnull);
    }
    ::close_range(kExtensionChannelDescriptor + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::setsid();
    // The extension ends with the service rather than outliving it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) {
        ::_exit(126);
      }
      if (::setuid(0) == 0) ::_exit(126);  // root must be gone for good
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir("/") != 0) ::_exit(126);
    ::execveat(programCopy, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ::_exit(127);
  }
  theirs.reset();
  LaunchedExtension launched;
  launched.pid = pid;
  // Through syscall(): this C library's header declares it without C linkage for C++.
  launched.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!launched.pidfd) {
    whyNot = std::string("pidfd_open: ") + std::strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  ::fcntl(launched.pidfd.get(), F_SETFD, FD_CLOEXEC);
  launched.channel = std::move(ours);
  return launched;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace platform::service
