/*
 * Reads wall-clock time as fractional seconds and hands out one shared clock.
 */
#include "platform/clock.h"

#include <chrono>

namespace platform {

double SystemClock::now() const {
  // Successive readings can go backwards when the system time is adjusted.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Clock> systemClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace platform
