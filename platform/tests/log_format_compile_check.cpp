// Compiled, not run, by two tests: as it stands it must compile; with
// VANTORQ_LOG_FORMAT_MISMATCH defined it must not, because the format asks for an integer where
// the argument is text.
#include "platform/log.h"

int main() {
#ifdef VANTORQ_LOG_FORMAT_MISMATCH
  return static_cast<int>(platform::formatLogLine("healthPort=%ld", "31808").size());
#else
  return static_cast<int>(platform::formatLogLine("healthPort=%ld", 31808L).size());
#endif
}
