// A shared_ptr that several threads load and replace. libstdc++'s std::atomic<std::shared_ptr>
// guards the pointer with a lock bit that ThreadSanitizer cannot see, so this one holds a small
// mutex instead: every operation is short and never calls out while holding it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include "thread_annotations.h"

namespace platform {

template <typename T>
class AtomicShared {
 public:
  AtomicShared() = default;
  AtomicShared(const AtomicShared&) = delete;
  AtomicShared& operator=(const AtomicShared&) = delete;

  std::shared_ptr<T> load() const {
    vantorq::MutexLock lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> value) { exchange(std::move(value)); }
  // The previous value; it is released by the caller, outside the lock.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    vantorq::MutexLock lock(mutex_);
    std::swap(value, value_);
    return value;
  }

 private:
  mutable vantorq::Mutex mutex_;
  std::shared_ptr<T> value_ GUARDED_BY(mutex_);
};

}  // namespace platform
