// The addon's five asynchronous operations. Each starts on the JavaScript thread, returns the
// promise of its pending call and ends with exactly one DeliverResult from a platform queue. They
// reach the platform only through its client library.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <napi.h>

#include "platform/vpn_manager.h"

namespace vantorq::addon {

inline constexpr const char* kExtensionBundleIdentifier = "com.vantorq.vpn.PacketTunnel";

Napi::Value Activate(const Napi::CallbackInfo& info);
Napi::Value Connect(const Napi::CallbackInfo& info);
Napi::Value Disconnect(const Napi::CallbackInfo& info);
Napi::Value Status(const Napi::CallbackInfo& info);
Napi::Value Stats(const Napi::CallbackInfo& info);

// The first configuration of this system: a tunnel-provider protocol naming our extension.
std::shared_ptr<platform::vpn::TunnelProviderManager> FindVantorqManager(
    const std::vector<std::shared_ptr<platform::vpn::TunnelProviderManager>>& managers);

// The platform's name of a connection status; "unknown" for a value it does not define.
std::string StatusName(platform::VpnStatus status);

// The text of a reply: itself when it is well-formed UTF-8, else empty.
std::string Utf8TextOrEmpty(const std::vector<std::uint8_t>& bytes);

}  // namespace vantorq::addon
