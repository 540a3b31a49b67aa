#include "fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace platform::service::testing {

struct FakeLogindAccess {
  static int inhibit(sd_bus_message* message, void* context, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(context);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(self->mutex_);
      self->held_.push_back(pipeFds[0]);
      ++self->given_;
    }
    // The reply carries a copy; ours goes, so the caller's copy alone keeps the pipe open.
    int result = sd_bus_reply_method_return(message, "h", pipeFds[1]);
    ::close(pipeFds[1]);
    return result;
  }
};

namespace {

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", FakeLogindAccess::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0), SD_BUS_VTABLE_END};

}  // namespace

FakeLogind::FakeLogind(const std::filesystem::path& directory)
    : bus_(directory), address_(bus_.address()) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { serve(); });
}

FakeLogind::~FakeLogind() {
  ending_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
  for (int fd : held_) ::close(fd);
}

int FakeLogind::inhibitorsGiven() {
  std::lock_guard lock(mutex_);
  return given_;
}

int FakeLogind::inhibitorsHeld() {
  std::lock_guard lock(mutex_);
  int held = 0;
  for (int fd : held_) {
    pollfd entry{fd, POLLIN, 0};
    // The write end's last copy gone shows as a hang-up on the read end.
    if (::poll(&entry, 1, 0) == 0) ++held;
  }
  return held;
}

void FakeLogind::announce(bool sleeping) {
  {
    std::lock_guard lock(mutex_);
    announcements_.push_back(sleeping);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void FakeLogind::serve() {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  bool ready = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 &&
               sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
               sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", kManager, this) >= 0 &&
               sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
  while (ready && !ending_) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    std::vector<bool> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(announcements_);
    }
    for (bool sleeping : pending) {
      sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "PrepareForSleep", "b", sleeping ? 1 : 0);
    }
    sd_bus_flush(bus);
    if (!pending.empty()) continue;
    pollfd entries[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {wakeFd_, POLLIN, 0}};
    ::poll(entries, 2, -1);
    std::uint64_t count;
    [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

}  // namespace platform::service::testing
