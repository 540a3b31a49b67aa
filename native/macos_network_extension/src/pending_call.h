// The frame every asynchronous function of the addon shares: a promise per call, and the one
// channel (a thread-safe function made for that call alone) through which the call's result,
// computed on whatever thread the platform chose, reaches the JavaScript thread.
//
// MakePendingCall runs on the JavaScript thread; DeliverResult may run on any thread, and only its
// first call for a given PendingCall counts. Nothing platform-owned crosses threads: results are
// copied into ResultData first.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <napi.h>

#include "thread_annotations.h"

namespace vantorq::addon {

// A result on its way to the JavaScript thread.
struct ResultData {
  bool ok = false;
  std::string status;  // empty when absent
  std::string error;   // empty when absent
};

// One call of an asynchronous function, from its start until its promise has settled and its
// thread-safe function is gone. Shared between the pending operation and the thread-safe
// function's own context, so a result delivered while the environment shuts down never touches
// freed memory.
class PendingCall {
 public:
  // Valid only on the JavaScript thread, inside the exported function that made the call.
  Napi::Promise promise() const { return promise_; }

 private:
  friend std::shared_ptr<PendingCall> MakePendingCall(Napi::Env env, const char* resourceName);
  friend void DeliverResult(const std::shared_ptr<PendingCall>& call, bool ok,
                            std::optional<std::string> status, std::optional<std::string> error);
  friend struct PendingCallChannel;

  PendingCall(Napi::Env env, Napi::Promise::Deferred deferred);

  const Napi::Env env_;
  const Napi::Promise::Deferred deferred_;
  const Napi::Promise promise_;

  vantorq::Mutex mutex_;
  napi_threadsafe_function channel_ GUARDED_BY(mutex_) = nullptr;
  bool delivered_ GUARDED_BY(mutex_) = false;
  // The runtime has finalized the thread-safe function (settled, or the environment ended).
  bool closed_ GUARDED_BY(mutex_) = false;
};

// Creates the promise and this call's thread-safe function (over a function that does nothing),
// with an unlimited queue and one owning thread. Throws a JavaScript error when the runtime
// cannot create them.
std::shared_ptr<PendingCall> MakePendingCall(Napi::Env env, const char* resourceName);

// Queues the result without blocking; on the JavaScript thread the promise then resolves with
// {ok, status} or {ok, error} and the thread-safe function is released. A result that cannot be
// queued any more (the environment is shutting down) is dropped and the promise stays pending.
void DeliverResult(const std::shared_ptr<PendingCall>& call, bool ok,
                   std::optional<std::string> status = std::nullopt,
                   std::optional<std::string> error = std::nullopt);

}  // namespace vantorq::addon
