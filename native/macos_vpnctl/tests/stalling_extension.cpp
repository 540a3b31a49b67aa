// A signed stand-in for the tunnel extension that never answers the service: its tunnel stays
// "connecting" until the service ends it or goes away (its channel then closes).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int main() {
  const char* descriptor = std::getenv("VANTORQ_PLATFORM_CHANNEL_FD");
  const int fd = descriptor ? std::atoi(descriptor) : -1;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return 0;
  }
}
