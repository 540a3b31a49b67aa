// The tunnel extension's process entry. The platform service launches it for a session; from here
// on the platform creates the provider and calls its entry points.
#include <memory>

#include "PacketTunnelProvider.h"
#include "platform/dispatch.h"
#include "platform/system_extension.h"

int main() {
  platform::startSystemExtensionMode([](std::shared_ptr<platform::TunnelHost> host) {
    return PacketTunnelProvider::create(std::move(host));
  });
  platform::dispatch::dispatchMain();
}
