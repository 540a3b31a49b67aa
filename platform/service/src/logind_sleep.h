// Follows logind's sleep notice on the system bus. While nothing is going on it holds a delay
// inhibitor, so logind waits for it before the machine sleeps: on the notice it asks for the
// tunnel's sleep and lets go of the inhibitor once that is done (or the time limit passed); after
// resume it asks for the wake and takes a new inhibitor.
//
// Runs on the service's io_context; the bus is read there too.
#pragma once

#include <systemd/sd-bus.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/channel.h"

namespace platform::service {

class LogindSleep {
 public:
  using Sleep = std::function<void(std::function<void()> ready)>;
  using Wake = std::function<void()>;

  // Connects to `busAddress` (empty: the system bus). None, and `whyNot`, when it cannot.
  static std::unique_ptr<LogindSleep> start(asio::io_context& io, const std::string& busAddress,
                                            std::chrono::milliseconds limit, Sleep sleep, Wake wake,
                                            std::string& whyNot);
  ~LogindSleep();
  LogindSleep(const LogindSleep&) = delete;
  LogindSleep& operator=(const LogindSleep&) = delete;

 private:
  LogindSleep(asio::io_context& io, sd_bus* bus, std::chrono::milliseconds limit, Sleep sleep,
              Wake wake);
  void takeInhibitor();
  void letSleep(std::uint64_t round);
  void watch();
  void process();
  static int onPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onInhibitReply(sd_bus_message* message, void* self, sd_bus_error* error);

  sd_bus* bus_;
  sd_bus_slot* signalSlot_ = nullptr;
  sd_bus_slot* inhibitSlot_ = nullptr;
  asio::posix::stream_descriptor busFd_;
  asio::steady_timer timer_;
  const std::chrono::milliseconds limit_;
  Sleep sleep_;
  Wake wake_;
  ipc::Descriptor inhibitor_;
  std::uint64_t round_ = 0;  // counts sleeps, so a late "ready" of an earlier one is ignored
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform::service
