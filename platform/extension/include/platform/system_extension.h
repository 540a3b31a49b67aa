// The tunnel extension's process entry: the program the platform service launches for a session.
//
//   int main() {
//     platform::startSystemExtensionMode([](std::shared_ptr<platform::TunnelHost> host) {
//       return MyProvider::create(std::move(host));
//     });
//     platform::dispatch::dispatchMain();
//   }
//
// The service hands the program one end of a private socket pair and names its descriptor in
// VANTORQ_PLATFORM_CHANNEL_FD. startSystemExtensionMode() takes it, greets the service with the
// "hello" notice and returns; from then on the service's requests reach the provider the factory
// makes (one per process) on the platform's threads. The process ends when the service says
// "exit" or goes away, after stopping a tunnel that still runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/tunnel_provider.h"

namespace platform {

using ProviderFactory = std::function<std::shared_ptr<TunnelProvider>(std::shared_ptr<TunnelHost>)>;

// The environment variable that names the channel's descriptor.
inline constexpr const char* kChannelDescriptorVariable = "VANTORQ_PLATFORM_CHANNEL_FD";
// The bundle identifier the extension announces in its greeting.
inline constexpr const char* kExtensionBundleIdentifier = "com.vantorq.vpn.PacketTunnel";

// Runs the extension's side of the channel on a thread of its own and returns. A program not
// launched by the service (the variable missing, or not naming a connected Unix stream socket)
// is refused on standard error and ends with status 1. Called once per process.
void startSystemExtensionMode(ProviderFactory factory);

// The descriptor a value of VANTORQ_PLATFORM_CHANNEL_FD names, when it is a decimal number naming
// an open Unix stream socket; otherwise why not.
struct ChannelDescriptor {
  std::optional<int> fd;
  std::string refusal;
};
ChannelDescriptor channelDescriptorFrom(const char* value);

}  // namespace platform
