// Clocks that tests control. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/clock.h"
#include "thread_annotations.h"

namespace platform::testing {

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed moment (2027-01-15) unless told otherwise.
  explicit ManualClock(double start = 1'800'000'000.0) : now_(start) {}

  double now() const override {
    vantorq::MutexLock lock(mutex_);
    return now_;
  }
  void set(double secondsSince1970) {
    vantorq::MutexLock lock(mutex_);
    now_ = secondsSince1970;
  }
  void advance(double seconds) {
    vantorq::MutexLock lock(mutex_);
    now_ += seconds;
  }

 private:
  mutable vantorq::Mutex mutex_;
  double now_ GUARDED_BY(mutex_);
};

// A clock that runs like the real one from a chosen moment and that tests can move forward or
// back at will, for rules that both compare remembered times and wait for real deadlines.
class AdjustableClock final : public Clock {
 public:
  explicit AdjustableClock(double start = 1'800'000'000.0)
      : origin_(std::chrono::steady_clock::now()), start_(start) {}

  double now() const override {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - origin_;
    vantorq::MutexLock lock(mutex_);
    return start_ + elapsed.count();
  }
  void advance(double seconds) {
    vantorq::MutexLock lock(mutex_);
    start_ += seconds;
  }

 private:
  const std::chrono::steady_clock::time_point origin_;
  mutable vantorq::Mutex mutex_;
  double start_ GUARDED_BY(mutex_);
};

}  // namespace platform::testing
