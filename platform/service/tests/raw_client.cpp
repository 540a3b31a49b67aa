#include "raw_client.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>
#include <variant>

#include "platform/ipc/frame.h"
#include "platform/ipc/socket.h"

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

std::optional<nlohmann::json> requestOn(int fd, nlohmann::json message, std::uint64_t id,
                                        const std::function<void(const nlohmann::json&)>& notice) {
  message["id"] = id;
  const std::string frame = ipc::encodeFrame(message);
  // A refused connection may be closed already: that is an answer, not a signal.
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return std::nullopt;
  }
  return nextMessage(fd, [&](const nlohmann::json& each) {
    if (each.value("type", "") == "reply" && each.value("id", std::uint64_t{0}) == id) return true;
    if (notice) notice(each);
    return false;
  });
}

std::string asUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                   const std::function<std::string()>& work) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(3);
    }
    std::string answer = work();
    (void)!::write(pipeFds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

void receiveTimeout(int fd, std::chrono::seconds limit) {
  timeval time{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
}

int connectTo(const std::filesystem::path& socket) {
  std::string whyNot;
  return ipc::connectUnixSocket(socket, whyNot).release();
}

}  // namespace platform::service::testing
