// The plain system-log channel: one unstructured line at a time, as the configuration code writes
// its progress and refusal lines. Lines go to syslog (the system journal picks them up where one
// runs). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

void systemLog(std::string_view line);

// Also copy every line to standard error (for command-line tools run by people).
void setSystemLogMirrorToStderr(bool enabled);

// While an instance lives, every line written through systemLog is also recorded in it, in order.
// Meant for tests; captures nest (the innermost records).
class SystemLogCapture {
 public:
  SystemLogCapture();
  ~SystemLogCapture();
  SystemLogCapture(const SystemLogCapture&) = delete;
  SystemLogCapture& operator=(const SystemLogCapture&) = delete;

  std::vector<std::string> lines() const;
  void clear();

 private:
  SystemLogCapture* previous_;
  std::vector<std::string> lines_;  // guarded by the channel's mutex
  friend void systemLog(std::string_view line);
};

}  // namespace platform
