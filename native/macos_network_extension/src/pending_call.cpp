#include "pending_call.h"

namespace vantorq::addon {

struct PendingCallChannel {
  static void settle(Napi::Env env, Napi::Function, PendingCall* call, ResultData* data);
  using Channel = Napi::TypedThreadSafeFunction<PendingCall, ResultData, &settle>;

  // Runs once the runtime is done with the thread-safe function: after its release, or when the
  // environment ends with the call still pending. Later deliveries must not touch it.
  static void finalize(Napi::Env, std::shared_ptr<PendingCall>* keepAlive, PendingCall* call) {
    {
      vantorq::MutexLock lock(call->mutex_);
      call->closed_ = true;
      call->channel_ = nullptr;
    }
    delete keepAlive;
  }

  static void release(PendingCall* call) {
    napi_threadsafe_function channel;
    {
      vantorq::MutexLock lock(call->mutex_);
      channel = call->channel_;
    }
    if (channel) Channel(channel).Release();
  }
};

// On the JavaScript thread, for the one result of the call.
void PendingCallChannel::settle(Napi::Env env, Napi::Function, PendingCall* call,
                                ResultData* data) {
  std::unique_ptr<ResultData> result(data);
  // No environment: the runtime is discarding what is still queued at shutdown.
  if (env == nullptr || call == nullptr || !result) return;
  try {
    Napi::Object object = Napi::Object::New(env);
    object.Set("ok", Napi::Boolean::New(env, result->ok));
    if (result->ok) {
      object.Set("status", Napi::String::New(env, result->status));
    } else {
      object.Set("error", Napi::String::New(env, result->error));
    }
    call->deferred_.Resolve(object);
  } catch (...) {
    release(call);
    throw;
  }
  release(call);
}

namespace {

// What the module keeps per JavaScript environment.
struct EnvironmentData {
  Napi::FunctionReference doNothing;
};

// The runtime wants a function for every thread-safe function even though results are delivered
// natively; it is never called. One per environment serves every call: a function made per call
// grows the process by about half a kilobyte each time, for good.
Napi::Function doNothingFunction(Napi::Env env) {
  auto* data = env.GetInstanceData<EnvironmentData>();
  if (data == nullptr) {
    auto created = std::make_unique<EnvironmentData>();
    created->doNothing = Napi::Persistent(Napi::Function::New(
        env, [](const Napi::CallbackInfo&) {}, "doNothing"));
    data = created.release();
    env.SetInstanceData(data);
  }
  return data->doNothing.Value();
}

}  // namespace

PendingCall::PendingCall(Napi::Env env, Napi::Promise::Deferred deferred)
    : env_(env), deferred_(deferred), promise_(deferred.Promise()) {}

std::shared_ptr<PendingCall> MakePendingCall(Napi::Env env, const char* resourceName) {
  auto deferred = Napi::Promise::Deferred::New(env);
  std::shared_ptr<PendingCall> call(new PendingCall(env, deferred));
  Napi::Function nothing = doNothingFunction(env);
  auto* keepAlive = new std::shared_ptr<PendingCall>(call);
  PendingCallChannel::Channel channel;
  try {
    channel = PendingCallChannel::Channel::New(env, nothing, resourceName, /*maxQueueSize=*/0,
                                               /*initialThreadCount=*/1, call.get(),
                                               &PendingCallChannel::finalize, keepAlive);
  } catch (...) {
    delete keepAlive;
    throw;
  }
  vantorq::MutexLock lock(call->mutex_);
  call->channel_ = channel;
  return call;
}

void DeliverResult(const std::shared_ptr<PendingCall>& call, bool ok,
                   std::optional<std::string> status, std::optional<std::string> error) {
  if (!call) return;
  vantorq::MutexLock lock(call->mutex_);
  if (call->delivered_) return;
  call->delivered_ = true;
  if (call->closed_) return;
  auto* data = new ResultData{ok, std::move(status).value_or(""), std::move(error).value_or("")};
  if (PendingCallChannel::Channel(call->channel_).NonBlockingCall(data) != napi_ok) delete data;
}

}  // namespace vantorq::addon
