// A system bus of the test's own: a private dbus-daemon on a socket in the test's directory,
// stopped on destruction. Stand-ins for system services (logind, resolved) serve on it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform::service::testing {

class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& directory);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The bus address, as DBUS_SYSTEM_BUS_ADDRESS or sd_bus_set_address take it.
  const std::string& address() const { return address_; }

 private:
  pid_t daemon_ = -1;
  std::string address_;
};

}  // namespace platform::service::testing
