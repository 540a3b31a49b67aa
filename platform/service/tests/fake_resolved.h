// A stand-in for systemd-resolved's manager on a private bus: it records the link settings it is
// asked for, one line per call ("SetLinkDNS 7 2:1.1.1.1 10:2001:db8::53", "SetLinkDomains 7
// ~.", "SetLinkDefaultRoute 7 yes", "RevertLink 7"), and can refuse one method.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"

namespace platform::service::testing {

class FakeResolved {
 public:
  explicit FakeResolved(const std::filesystem::path& directory);
  ~FakeResolved();
  FakeResolved(const FakeResolved&) = delete;
  FakeResolved& operator=(const FakeResolved&) = delete;

  const std::string& address() const { return bus_.address(); }
  // False when the stand-in could not take resolved's name on the bus.
  bool ready();
  std::vector<std::string> calls();
  // Calls of `method` fail with resolved's kind of error from now on.
  void refuse(const std::string& method);

 private:
  void serve();

  PrivateBus bus_;
  int wakeFd_ = -1;  // tells the bus thread to end
  std::thread thread_;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
  std::string refused_;             // guarded by mutex_
  int ready_ = 0;                   // guarded by mutex_: 0 starting, 1 ready, -1 failed

  friend struct FakeResolvedAccess;
};

}  // namespace platform::service::testing
