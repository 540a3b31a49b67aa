// Counting this process's threads and open descriptors, for tests that prove nothing leaks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace platform::testing {

inline std::size_t countEntries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}

inline std::size_t threadCount() {
  return countEntries("/proc/self/task");
}

// The count to compare later counts with. Some runtimes (ThreadSanitizer) start a helper thread
// of their own when the process makes its first thread; make one first so that it is counted.
// A joined thread can still be listed for a moment: it is counted only once it has gone.
inline std::size_t baselineThreadCount() {
  pid_t helper = 0;
  std::thread([&helper] { helper = ::gettid(); }).join();
  const auto entry = std::filesystem::path("/proc/self/task") / std::to_string(helper);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return threadCount();
}

// Includes the descriptor the listing itself holds open, the same on every call.
inline std::size_t descriptorCount() {
  return countEntries("/proc/self/fd");
}

// Polls until the condition holds or the timeout passes; tells whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace platform::testing
