// Rewrites an engine configuration so that the outbounds pointing at the server's host name dial
// a given IPv4 address instead, while their TLS/REALITY server name and HTTP host keep the name.
// Stateless and pure; never fails: what it cannot handle it returns unchanged.
#pragma once

#include <string>
#include <string_view>

namespace NodeAddressPinning {

std::string pin(std::string_view config, std::string_view host, std::string_view ip);

}  // namespace NodeAddressPinning
