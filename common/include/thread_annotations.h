// Shared by every component. A mutex and its lock with clang's thread-safety annotations, so that a
// field read or written without the lock that guards it is a compile error under -Wthread-safety
// (the clang builds turn it on). With other compilers the annotations expand to nothing.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VANTORQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTORQ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VANTORQ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VANTORQ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VANTORQ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VANTORQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VANTORQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTORQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VANTORQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTORQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VANTORQ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vantorq {

// std::mutex with the capability annotation.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For a condition variable waiting under a MutexLock.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // For work that must run without the lock in the middle of the scope.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // Waits on `condition` with the lock released meanwhile, as std::condition_variable does.
  template <typename Predicate>
  void wait(std::condition_variable& condition, Predicate predicate) {
    condition.wait(lock_, predicate);
  }
  template <typename Predicate, typename Duration>
  bool waitFor(std::condition_variable& condition, Duration duration, Predicate predicate) {
    return condition.wait_for(lock_, duration, predicate);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vantorq
