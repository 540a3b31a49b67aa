// Telling the desktop application that the user must approve the tunnel extension: one
// process-wide registration of a JavaScript callback, replaced by each new registration.
#pragma once

#include <napi.h>

namespace vantorq::addon {

// The exported "onNeedsApproval": registers the callback (the first argument), releasing any
// earlier one. Throws a TypeError when the argument is not a function. After a registration the
// module keeps the event loop alive, so the application hears of every later approval request.
Napi::Value OnNeedsApproval(const Napi::CallbackInfo& info);

// Any thread: calls the registered callback on the JavaScript thread, with no arguments and an
// undefined receiver, without waiting for it. Does nothing when no callback is registered.
void NotifyNeedsApproval();

}  // namespace vantorq::addon
