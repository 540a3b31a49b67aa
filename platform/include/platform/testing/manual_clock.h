// A clock that tests set and advance by hand. Thread-safe.
#pragma once

#include <mutex>

#include "platform/clock.h"

namespace platform::testing {

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed moment (2027-01-15) unless told otherwise.
  explicit ManualClock(double start = 1'800'000'000.0) : now_(start) {}

  double now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(double secondsSince1970) {
    std::lock_guard lock(mutex_);
    now_ = secondsSince1970;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += seconds;
  }

 private:
  mutable std::mutex mutex_;
  double now_;  // guarded by mutex_
};

}  // namespace platform::testing
