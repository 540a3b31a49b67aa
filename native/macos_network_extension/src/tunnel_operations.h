// The addon's five asynchronous operations. Each starts on the JavaScript thread, returns the
// promise of its pending call and ends with exactly one DeliverResult from a platform queue. They
// reach the platform only through its client library.
#pragma once

#include <napi.h>

namespace vantorq::addon {

Napi::Value Activate(const Napi::CallbackInfo& info);
Napi::Value Connect(const Napi::CallbackInfo& info);
Napi::Value Disconnect(const Napi::CallbackInfo& info);
Napi::Value Status(const Napi::CallbackInfo& info);
Napi::Value Stats(const Napi::CallbackInfo& info);

}  // namespace vantorq::addon
