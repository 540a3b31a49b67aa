// vantorq-launch: starts a program as its child and waits for it, so that the program's parent is
// signed code. The control tool serves only signed parents of the product's team; a shell never
// is one. For development and testing: whoever may run this may use the tool.
//
//   vantorq-launch [--] PROGRAM [ARGUMENT...]
//
// Standard input, output and error are the child's. Exits with the child's code (128 + the
// signal number when a signal ended it), 127 when the program could not be started, 2 on a
// usage error. A program named without a slash is looked up beside this launcher first (the
// tool's bundle places it there), then in PATH.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / program;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return program;  // posix_spawnp searches PATH
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: vantorq-launch [--] PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const std::string program = resolve(argv[first]);
  std::vector<char*> arguments(argv + first, argv + argc);
  arguments.push_back(nullptr);

  pid_t child = -1;
  const int failed =
      ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, arguments.data(), environ);
  if (failed != 0) {
    std::fprintf(stderr, "vantorq-launch: %s: %s\n", argv[first], std::strerror(failed));
    return 127;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
