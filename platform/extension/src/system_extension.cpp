#include "platform/system_extension.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/extension/extension_session.h"

namespace platform {

ChannelDescriptor channelDescriptorFrom(const char* value) {
  const std::string name = kChannelDescriptorVariable;
  if (value == nullptr || *value == '\0') {
    return {std::nullopt, name + " is not set: this program is started by vantorq-platformd"};
  }
  const std::string_view text(value);
  int fd = -1;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (failure != std::errc() || end != text.data() + text.size() || fd < 0) {
    return {std::nullopt,
            name + "=\"" + std::string(text.substr(0, 32)) + "\" is not a descriptor number"};
  }
  int type = 0, domain = 0;
  socklen_t size = sizeof type;
  const bool stream =
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
  size = sizeof domain;
  const bool local =
      ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
  if (!stream || !local) {
    return {std::nullopt, name + "=" + std::to_string(fd) +
                              " does not name a Unix stream socket: this program is started by "
                              "vantorq-platformd"};
  }
  return {fd, {}};
}

void startSystemExtensionMode(ProviderFactory factory) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  auto channel = channelDescriptorFrom(std::getenv(kChannelDescriptorVariable));
  if (!channel.fd) {
    std::fprintf(stderr, "%s\n", channel.refusal.c_str());
    std::exit(1);
  }
  // Nothing the extension starts inherits the channel or its number.
  ::unsetenv(kChannelDescriptorVariable);
  // A peer that goes away (the service, a test's stand-in for the TUN device) shows as a failed
  // write, never as a signal that ends the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives as long as the process. The process ends through _exit, never by returning from main:
  // the provider's queues and the main queue may still run then, and static destructors must not
  // run under them.
  static auto* session =
      new std::shared_ptr<extension::ExtensionSession>(extension::ExtensionSession::create(
          ipc::Descriptor(*channel.fd), std::move(factory), [](int status) {
            std::fflush(nullptr);
            ::_exit(status);
          }));
  (*session)->start();
}

}  // namespace platform
