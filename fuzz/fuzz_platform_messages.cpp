// Feeds bytes to the platform's frame decoder, split where the input says, and every message it
// yields to the decoders of the values messages carry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ipc/frame.h"
#include "platform/ipc/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the chunk size, so frames split across reads are explored too.
  std::size_t chunk = data[0] % 32 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  platform::ipc::FrameDecoder decoder;
  for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
    decoder.feed(bytes.substr(offset, chunk));
    while (auto item = decoder.next()) {
      auto* message = std::get_if<nlohmann::json>(&*item);
      if (!message) break;
      (void)platform::ipc::idMember(*message);
      (void)platform::ipc::textMember(*message, "type");
      for (const char* key : {"configuration", "error", "settings", "options", "message"}) {
        auto member = message->find(key);
        if (member == message->end()) continue;
        (void)platform::ipc::decodeConfiguration(*member);
        (void)platform::ipc::decodeError(*member);
        (void)platform::ipc::decodeSettings(*member);
        (void)platform::ipc::decodeDictionary(*member);
        (void)platform::ipc::decodeBytes(*member);
      }
    }
  }
  return 0;
}
