#include "approval_notifier.h"

#include "thread_annotations.h"

namespace vantorq::addon {
namespace {

void callRegisteredCallback(Napi::Env env, Napi::Function callback, std::nullptr_t*, void*) {
  // No environment: the runtime is discarding queued notices at shutdown.
  if (env == nullptr || callback.IsEmpty()) return;
  callback.Call(env.Undefined(), {});
}

using Notifier = Napi::TypedThreadSafeFunction<std::nullptr_t, void, &callRegisteredCallback>;

// Written on the JavaScript thread, read from the platform's queues. A reader queues its call
// while holding the lock, so a notifier taken out of the slot is no longer in anyone's hands.
vantorq::Mutex notifierMutex;
napi_threadsafe_function notifier GUARDED_BY(notifierMutex) = nullptr;

// The runtime is done with a notifier: released after a replacement, or its environment ended.
// In the second case it must leave the slot before anyone queues on it again.
void forgetNotifier(Napi::Env, napi_threadsafe_function* finished, std::nullptr_t*) {
  {
    vantorq::MutexLock lock(notifierMutex);
    if (notifier == *finished) notifier = nullptr;
  }
  delete finished;
}

}  // namespace

Napi::Value OnNeedsApproval(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    throw Napi::TypeError::New(env, "onNeedsApproval requires a callback function");
  }
  auto* identity = new napi_threadsafe_function(nullptr);
  Notifier created;
  try {
    created = Notifier::New(env, info[0].As<Napi::Function>(), "VantorqNeedsApproval",
                            /*maxQueueSize=*/0, /*initialThreadCount=*/1, nullptr, &forgetNotifier,
                            identity);
  } catch (...) {
    delete identity;
    throw;
  }
  *identity = created;
  napi_threadsafe_function replaced;
  {
    vantorq::MutexLock lock(notifierMutex);
    replaced = notifier;
    notifier = created;
  }
  if (replaced) Notifier(replaced).Release();
  return env.Undefined();
}

void NotifyNeedsApproval() {
  vantorq::MutexLock lock(notifierMutex);
  if (notifier) Notifier(notifier).NonBlockingCall();
}

}  // namespace vantorq::addon
