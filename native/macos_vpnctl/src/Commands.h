// The seven subcommands. Each starts its platform work and returns; the rest happens in
// completions, which end the process through Finish.
#pragma once

#include <memory>
#include <vector>

#include "platform/vpn_manager.h"

namespace vpnctl {

void Activate();
void Connect();
void Disconnect();
void RestartEngine();
void Status();
void Reset();
void Watch();

// The first configuration of this system in the platform's order, or null.
std::shared_ptr<platform::vpn::TunnelProviderManager> FindManager(
    const std::vector<std::shared_ptr<platform::vpn::TunnelProviderManager>>& managers);
// Loads every configuration and runs the action with FindManager's choice; a failed load
// finishes with its description.
void WithManager(std::function<void(std::shared_ptr<platform::vpn::TunnelProviderManager>)> action);

}  // namespace vpnctl
