// A bus of the test's own (a private dbus-daemon) with a stand-in for logind's manager on it: it
// hands out sleep inhibitors, knows when they are let go, and announces sleep and wake.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"

namespace platform::service::testing {

class FakeLogind {
 public:
  explicit FakeLogind(const std::filesystem::path& directory);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // The bus address to hand the service.
  const std::string& address() const { return address_; }
  // How many inhibitors were handed out, and how many of them are still held.
  int inhibitorsGiven();
  int inhibitorsHeld();
  // Sends logind's PrepareForSleep notice.
  void announce(bool sleeping);

 private:
  void serve();

  PrivateBus bus_;
  std::string address_;
  int wakeFd_ = -1;  // tells the bus thread that work is queued or it must end
  std::thread thread_;
  std::atomic<bool> ending_{false};
  std::mutex mutex_;
  std::vector<int> held_;            // read ends of the inhibitors' pipes
  std::vector<bool> announcements_;  // queued for the bus thread
  int given_ = 0;

  friend struct FakeLogindAccess;
};

}  // namespace platform::service::testing
