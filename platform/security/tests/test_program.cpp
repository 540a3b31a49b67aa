// A tiny program the code-signing tests sign and run. It runs until its standard input ends; a
// line "exec PATH" makes it execute PATH in its place (same process, same standard input).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string command(line);
    if (!command.empty() && command.back() == '\n') command.pop_back();
    if (command.rfind("exec ", 0) == 0) {
      const std::string path = command.substr(5);
      char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), arguments);
      return 127;
    }
  }
  return 0;
}
