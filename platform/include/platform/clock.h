// Wall-clock time as the provider's rules read it: seconds since 1970 as a double. Injected, so
// that tests can set and advance it instead of waiting.
#pragma once

#include <memory>

namespace platform {

// Implementations are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
 public:
  double now() const override;
};

// A shared SystemClock.
std::shared_ptr<Clock> systemClock();

}  // namespace platform
