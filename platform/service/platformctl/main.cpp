// vantorq-platformctl: root's controls of the platform service: approving or denying a waiting
// system-extension activation, showing the service's state, and telling it of sleep and wake.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ipc/frame.h"
#include "platform/ipc/messages.h"
#include "platform/ipc/socket.h"

namespace {

using json = nlohmann::json;

const char* kUsage =
    "usage: vantorq-platformctl [--socket PATH] COMMAND\n"
    "\n"
    "  approve BUNDLE_ID   install the extension whose activation waits for approval\n"
    "  deny BUNDLE_ID      refuse it\n"
    "  show                configurations, statuses and installed extensions, as JSON\n"
    "  sleep, wake         tell the running tunnel that the machine sleeps or woke\n"
    "\n"
    "The socket is VANTORQ_PLATFORM_SOCKET, else /run/vantorq/platform.sock.\n";

// The return of 1 lets a caller end main with `return fail(...)`. A missing or unknown command
// exits with 2 instead.
int fail(const std::string& text) {
  std::fprintf(stderr, "vantorq-platformctl: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fromEnvironment = std::getenv("VANTORQ_PLATFORM_SOCKET");
  // A variable that is set but empty counts as unset, so the default path stands. A --socket
  // argument overrides both.
  std::string socketPath =
      fromEnvironment && *fromEnvironment ? fromEnvironment : "/run/vantorq/platform.sock";
  int first = 1;
  // Needing argc > 2 ensures argv[2] exists. With `--socket P show` the command is argv[3]; a lone
  // `--socket` falls through and is rejected as an unknown command.
  if (argc > 2 && std::string(argv[1]) == "--socket") {
    socketPath = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string command = argv[first];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  json body;
  if (command == "approve" || command == "deny") {
    if (first + 1 >= argc) return fail(command + " needs a bundle identifier");
    body = {{"type", command}, {"bundleIdentifier", argv[first + 1]}};
  } else if (command == "show" || command == "sleep" || command == "wake") {
    body = {{"type", command}};
  } else {
    std::fprintf(stderr, "vantorq-platformctl: unknown command %s\n%s", command.c_str(), kUsage);
    return 2;
  }
  // The answer is matched by this id below; one request per run makes a constant enough.
  body["id"] = 1;

  std::string whyNot;
  platform::ipc::Descriptor socket = platform::ipc::connectUnixSocket(socketPath, whyNot);
  if (!socket) return fail(whyNot);
  const int fd = socket.get();
  std::string frame = platform::ipc::encodeFrame(body);
  // MSG_NOSIGNAL turns a service that has gone away into an error return, where SIGPIPE would end
  // the program without a message. A partly sent frame also counts as failure, since the service
  // could not decode it.
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return fail("cannot send the request");
  }
  platform::ipc::FrameDecoder decoder;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("the service closed the connection without answering");
    decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    // One recv may bring part of a frame or several, so the decoder is drained before more is
    // read. Having no item yet leads back to recv.
    while (auto item = decoder.next()) {
      if (auto* failure = std::get_if<platform::ipc::FrameDecoder::Failure>(&*item)) {
        return fail("unreadable answer: " + failure->reason);
      }
      json& message = std::get<json>(*item);
      auto type = platform::ipc::textMember(message, "type");
      // Tested before the id, so a refusal ends the run even if it does not carry the request's
      // id.
      if (type == "notAuthorized") return fail("not authorized");
      // Messages that are not the reply to request 1 are skipped, and the wait goes on.
      if (type != "reply" || platform::ipc::idMember(message) != 1u) continue;
      if (auto error = message.find("error"); error != message.end()) {
        auto decoded = platform::ipc::decodeError(*error);
        return fail(decoded ? decoded.value->localizedDescription +
                                  (decoded.value->failureReason
                                       ? " (" + *decoded.value->failureReason + ")"
                                       : std::string())
                            : "the request failed");
      }
      // The envelope's type and id are dropped so that the output holds just the state. The other
      // commands succeed silently, with exit status 0.
      if (command == "show") {
        message.erase("type");
        message.erase("id");
        std::printf("%s\n", message.dump(2).c_str());
      }
      return 0;
    }
  }
}
