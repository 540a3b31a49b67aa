// vpn_control_addon: the desktop application's control of the tunnel, as a Node-API module.
#include <napi.h>

#include "approval_notifier.h"
#include "tunnel_operations.h"

namespace {

// Fills the exports object the runtime passes in and hands the same object back. The string keys
// are the names JavaScript code calls; the names given to Function::New only label the functions,
// for instance in stack traces.
Napi::Object RegisterFunctions(Napi::Env env, Napi::Object exports) {
  using namespace vantorq::addon;
  exports.Set("activate", Napi::Function::New(env, Activate, "activate"));
  exports.Set("connect", Napi::Function::New(env, Connect, "connect"));
  exports.Set("disconnect", Napi::Function::New(env, Disconnect, "disconnect"));
  exports.Set("status", Napi::Function::New(env, Status, "status"));
  exports.Set("stats", Napi::Function::New(env, Stats, "stats"));
  exports.Set("onNeedsApproval", Napi::Function::New(env, OnNeedsApproval, "onNeedsApproval"));
  return exports;
}

}  // namespace

NODE_API_MODULE(vpn_control_addon, RegisterFunctions)
