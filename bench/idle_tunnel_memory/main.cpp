// Resident memory of vantorq-engine per idle tunnel, and after a load peak. Starts the engine
// with a SOCKS inbound and freedom, measures its idle baseline (after one warm-up tunnel), opens
// N tunnels to a loopback echo that each carry one round trip and then sit idle, measures again,
// closes them all and measures once the engine has let go of every connection. Prints the figures,
// then the ratio after/baseline as the last line.
//
//   vantorq_idle_tunnel_memory [tunnels, default 2000]
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/test_environment.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::testing::ChildProcess;
using engine::testing::LoopbackSocket;

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int openDescriptors(pid_t pid) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// One tunnel: the client end through the engine and the echo end the engine dialled.
struct Tunnel {
  LoopbackSocket client;
  LoopbackSocket server;
};

// Opens a tunnel through the SOCKS inbound to the sink and passes one byte each way.
bool openTunnel(uint16_t socksPort, int sink, Tunnel& tunnel) {
  auto client = LoopbackSocket::connect(socksPort, 2s);
  if (!client) return false;
  tunnel.client = std::move(*client);
  if (!engine::testing::socks5Connect(tunnel.client, "127.0.0.1", engine::testing::localPort(sink),
                                      2s)) {
    return false;
  }
  // The engine replied after its connection was established, so it is in the accept queue.
  pollfd entry{sink, POLLIN, 0};
  if (::poll(&entry, 1, 2000) != 1) return false;
  tunnel.server = LoopbackSocket(::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC));
  if (tunnel.server.fd() < 0) return false;
  char byte = 'x';
  return tunnel.client.sendAll(&byte, 1, 2s) && tunnel.server.receiveExactly(&byte, 1, 2s) &&
         tunnel.server.sendAll(&byte, 1, 2s) && tunnel.client.receiveExactly(&byte, 1, 2s);
}

// Polls `done` every 20 ms until it holds or `limit` passed.
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int tunnels = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (tunnels <= 0 || tunnels > 20000) {
    std::fprintf(stderr, "usage: %s [tunnels, 1 to 20000]\n", argv[0]);
    return 2;
  }
  // Both ends of every tunnel live here and in the engine (which inherits the limit).
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(tunnels) * 2 + 256;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < wanted) {
    std::fprintf(stderr, "descriptor limit %llu is below the %llu needed\n",
                 static_cast<unsigned long long>(limit.rlim_cur),
                 static_cast<unsigned long long>(wanted));
    return 1;
  }

  platform::testing::TemporaryDirectory dir;
  const uint16_t socksPort = engine::testing::freeLoopbackPort();
  engine::testing::writeFile(dir.file("engine.json"),
                             R"({"log": {"loglevel": "none"},
          "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1",
                        "port": )" +
                                 std::to_string(socksPort) + R"(, "settings": {"auth": "noauth"}}],
          "outbounds": [{"tag": "direct", "protocol": "freedom"}]})");
  ChildProcess engineProcess({VANTORQ_ENGINE_TOOL, "run", "-c", dir.file("engine.json").string()},
                             {}, dir.file("engine.log"));
  if (!engine::testing::waitForPort(socksPort, 5s, &engineProcess)) {
    std::fprintf(stderr, "the engine did not start; see %s\n", dir.file("engine.log").c_str());
    return 1;
  }
  const pid_t pid = engineProcess.pid();
  const int sink = engine::testing::listenLoopback();
  ::listen(sink, 4096);

  // The baseline: idle after one tunnel has come and gone, so first-use costs are in it.
  const int idleDescriptors = openDescriptors(pid);
  {
    Tunnel warmUp;
    if (!openTunnel(socksPort, sink, warmUp)) {
      std::fprintf(stderr, "the warm-up tunnel failed\n");
      return 1;
    }
  }
  waitFor([&] { return openDescriptors(pid) <= idleDescriptors; }, 5s);
  const long baseline = residentKiB(pid);

  std::vector<Tunnel> open(static_cast<size_t>(tunnels));
  for (int i = 0; i < tunnels; ++i) {
    if (!openTunnel(socksPort, sink, open[static_cast<size_t>(i)])) {
      std::fprintf(stderr, "tunnel %d failed\n", i + 1);
      return 1;
    }
  }
  const long loaded = residentKiB(pid);

  open.clear();
  const bool released = waitFor([&] { return openDescriptors(pid) <= idleDescriptors; }, 10s);
  // Freed memory goes back to the system at most once a second after the sessions end; the wait
  // is bounded, and whatever is resident at its end is reported.
  waitFor([&] { return residentKiB(pid) * 10 <= baseline * 11; }, 3s);
  const long after = residentKiB(pid);
  ::close(sink);

  const double perTunnel = static_cast<double>(loaded - baseline) / tunnels;
  std::printf("engine idle baseline:        %ld KiB\n", baseline);
  std::printf("with %d idle tunnels:      %ld KiB (%.1f KiB per tunnel, target <= 64)\n", tunnels,
              loaded, perTunnel);
  std::printf("after they closed:           %ld KiB%s (target within 10 %% of the baseline)\n",
              after, released ? "" : " (the engine still held connections)");
  std::printf("after/baseline ratio: %.3f\n",
              static_cast<double>(after) / static_cast<double>(baseline));
  return 0;
}
