#include "raw_client.h"

#include <unistd.h>

#include <string_view>
#include <variant>

#include "platform/ipc/frame.h"

namespace platform::service::testing {

std::optional<nlohmann::json> nextMessage(
    int fd, const std::function<bool(const nlohmann::json&)>& wanted) {
  ipc::FrameDecoder decoder;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto item = decoder.next()) {
      const auto* message = std::get_if<nlohmann::json>(&*item);
      if (message == nullptr) return std::nullopt;
      if (!wanted || wanted(*message)) return *message;
    }
  }
  return std::nullopt;
}

}  // namespace platform::service::testing
