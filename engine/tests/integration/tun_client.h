// The client side of the TUN datapath tests: a network namespace of its own holding a kernel TUN
// device whose packets a pump thread carries to and from the engine's end of a datagram socket
// pair (the 4-byte family header added and removed), so that the kernel's own TCP and UDP are
// the tunnel's applications. The namespace has routes for 198.51.100.0/24, 203.0.113.0/24 and
// 2001:db8:1::/64 through the device. Sockets for it are made with socketIn().
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace engine::testing {

class TunClient {
 public:
  // `work` holds the output of the configuration commands. Check ready() (and why()).
  TunClient(const std::filesystem::path& work, int mtu);
  ~TunClient();
  TunClient(const TunClient&) = delete;
  TunClient& operator=(const TunClient&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  // The engine's end of the socket pair (the client keeps owning it).
  int engineEnd() const { return pair_[1]; }
  // A socket in the client's namespace, with send and receive time-outs of `timeoutMs`.
  int socketIn(int family, int type, int timeoutMs = 5000) const;

 private:
  void pump();

  int originalNamespace_ = -1;
  int clientNamespace_ = -1;
  int tun_ = -1;
  int pair_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::thread thread_;
  bool ready_ = false;
  std::string why_;
};

// Runs a command in the calling thread's namespace; its exit status or -1.
int runIn(const std::filesystem::path& work, const std::vector<std::string>& argv);

}  // namespace engine::testing
