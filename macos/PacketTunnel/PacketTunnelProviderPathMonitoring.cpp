// Watching the network path comes with recovery after network changes; until then the start and
// stop call these and nothing is watched.
#include "PacketTunnelProvider.h"

void PacketTunnelProvider::startNwPathMonitoring() {}

void PacketTunnelProvider::stopNwPathMonitoring() {}
