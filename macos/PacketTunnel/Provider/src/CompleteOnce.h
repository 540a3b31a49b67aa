// Calls a completion exactly once: with what it is given, or, when the last queued step holding
// it is dropped without calling it (the provider went away with the step still queued, and its
// queue with it), with the values given at construction. The caller is never left waiting.
#pragma once

#include <atomic>
#include <functional>
#include <tuple>
#include <utility>

template <typename... Args>
class CompleteOnce {
 public:
  explicit CompleteOnce(std::function<void(Args...)> completion, Args... whenDropped)
      : completion_(std::move(completion)), whenDropped_(std::move(whenDropped)...) {}
  ~CompleteOnce() {
    std::apply([this](auto&... args) { (*this)(args...); }, whenDropped_);
  }
  CompleteOnce(const CompleteOnce&) = delete;
  CompleteOnce& operator=(const CompleteOnce&) = delete;

  void operator()(Args... args) {
    if (completed_.exchange(true)) return;
    if (completion_) completion_(std::move(args)...);
  }

 private:
  std::function<void(Args...)> completion_;
  std::tuple<Args...> whenDropped_;
  std::atomic<bool> completed_{false};
};
