#include "fake_logind.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/testing/process_resources.h"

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

FakeLogind::FakeLogind(const std::filesystem::path& directory) {
  const auto socket = directory / "system_bus_socket";
  const auto config = directory / "bus.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
      << socket.string()
      << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
  daemon_ = ::fork();
  if (daemon_ == 0) {
    std::string option = "--config-file=" + config.string();
    ::execlp("dbus-daemon", "dbus-daemon", option.c_str(), "--nofork", "--nopidfile", "--nosyslog",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  address_ = "unix:path=" + socket.string();
  if (!platform::testing::eventually([&] { return std::filesystem::exists(socket); },
                                     std::chrono::seconds(60))) {
    throw std::runtime_error("dbus-daemon did not start");
  }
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
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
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
