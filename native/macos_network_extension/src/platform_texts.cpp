/*
 * Turns platform answers into plain values the addon can pass on, keeping no state: picks one
 * manager from a loaded list, maps a status to a fixed string and checks reply bytes as UTF-8.
 * Nothing here reports an error separately; a null pointer, "unknown" or an empty string stands
 * for it.
 */
#include "platform_texts.h"

namespace vantorq::addon {

namespace vpn = platform::vpn;
using platform::VpnStatus;

std::shared_ptr<vpn::TunnelProviderManager> FindVantorqManager(
    const std::vector<std::shared_ptr<vpn::TunnelProviderManager>>& managers) {
  for (const auto& manager : managers) {
    // The cast gives null for an entry with no configuration or another protocol type, so such
    // entries are skipped.
    auto protocol = std::dynamic_pointer_cast<const platform::TunnelProviderProtocol>(
        manager->protocolConfiguration());
    if (protocol && protocol->providerBundleIdentifier == kExtensionBundleIdentifier) {
      return manager;
    }
  }
  return nullptr;
}

std::string StatusName(VpnStatus status) {
  switch (status) {
    case VpnStatus::invalid:
      return "invalid";
    case VpnStatus::disconnected:
      return "disconnected";
    case VpnStatus::connecting:
      return "connecting";
    case VpnStatus::connected:
      return "connected";
    case VpnStatus::reasserting:
      return "reasserting";
    case VpnStatus::disconnecting:
      return "disconnecting";
  }
  return "unknown";
}

std::string Utf8TextOrEmpty(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    std::size_t length;
    std::uint32_t codePoint;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      // Example: E2 82 AC starts with 2 from the lead byte, becomes 0x82 after the second byte and
      // 0x20AC after the third.
      length = 3;
      codePoint = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      codePoint = lead & 0x07u;
    } else {
      return "";
    }
    // i is below size here, so the subtraction cannot wrap. A sequence cut off at the end rejects
    // the whole text.
    if (size - i < length) return "";
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return "";
      codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((length == 3 && codePoint < 0x800) || (length == 4 && codePoint < 0x10000) ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
      return "";
    }
    i += length;
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vantorq::addon
