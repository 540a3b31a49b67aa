#include "fake_resolved.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "platform/testing/process_resources.h"

namespace platform::service::testing {

struct FakeResolvedAccess {
  // Records the call, or refuses it; `line` is what the method read from its message.
  static int answer(sd_bus_message* message, void* context, sd_bus_error* error,
                    const std::string& method, const std::string& line) {
    auto* self = static_cast<FakeResolved*>(context);
    {
      std::lock_guard lock(self->mutex_);
      if (self->refused_ == method) {
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                                "the stand-in refuses this method");
      }
      self->calls_.push_back(method + " " + line);
    }
    return sd_bus_reply_method_return(message, "");
  }

  static int setLinkDns(sd_bus_message* message, void* context, sd_bus_error* error) {
    int link = 0;
    if (int r = sd_bus_message_read(message, "i", &link); r < 0) return r;
    std::string line = std::to_string(link);
    if (int r = sd_bus_message_enter_container(message, 'a', "(iay)"); r < 0) return r;
    while (sd_bus_message_enter_container(message, 'r', "iay") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t size = 0;
      sd_bus_message_read(message, "i", &family);
      sd_bus_message_read_array(message, 'y', &bytes, &size);
      char text[INET6_ADDRSTRLEN] = "?";
      if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
        ::inet_ntop(family, bytes, text, sizeof text);
      }
      line += " " + std::to_string(family) + ":" + text;
      sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    return answer(message, context, error, "SetLinkDNS", line);
  }

  static int setLinkDomains(sd_bus_message* message, void* context, sd_bus_error* error) {
    int link = 0;
    if (int r = sd_bus_message_read(message, "i", &link); r < 0) return r;
    std::string line = std::to_string(link);
    if (int r = sd_bus_message_enter_container(message, 'a', "(sb)"); r < 0) return r;
    const char* domain = nullptr;
    int routing = 0;
    while (sd_bus_message_read(message, "(sb)", &domain, &routing) > 0) {
      line += std::string(" ") + (routing ? "~" : "") + domain;
    }
    sd_bus_message_exit_container(message);
    return answer(message, context, error, "SetLinkDomains", line);
  }

  static int setLinkDefaultRoute(sd_bus_message* message, void* context, sd_bus_error* error) {
    int link = 0;
    int enabled = 0;
    if (int r = sd_bus_message_read(message, "ib", &link, &enabled); r < 0) return r;
    return answer(message, context, error, "SetLinkDefaultRoute",
                  std::to_string(link) + (enabled ? " yes" : " no"));
  }

  static int revertLink(sd_bus_message* message, void* context, sd_bus_error* error) {
    int link = 0;
    if (int r = sd_bus_message_read(message, "i", &link); r < 0) return r;
    return answer(message, context, error, "RevertLink", std::to_string(link));
  }
};

namespace {

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", FakeResolvedAccess::setLinkDns,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", FakeResolvedAccess::setLinkDomains,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", FakeResolvedAccess::setLinkDefaultRoute,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", FakeResolvedAccess::revertLink,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

FakeResolved::FakeResolved(const std::filesystem::path& directory) : bus_(directory) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { serve(); });
}

FakeResolved::~FakeResolved() {
  ending_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
}

bool FakeResolved::ready() {
  platform::testing::eventually(
      [&] {
        std::lock_guard lock(mutex_);
        return ready_ != 0;
      },
      std::chrono::seconds(60));
  std::lock_guard lock(mutex_);
  return ready_ == 1;
}

std::vector<std::string> FakeResolved::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeResolved::refuse(const std::string& method) {
  std::lock_guard lock(mutex_);
  refused_ = method;
}

void FakeResolved::serve() {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  const bool started =
      sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, bus_.address().c_str()) >= 0 &&
      sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
      sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/resolve1",
                               "org.freedesktop.resolve1.Manager", kManager, this) >= 0 &&
      sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) >= 0;
  {
    std::lock_guard lock(mutex_);
    ready_ = started ? 1 : -1;
  }
  while (started && !ending_) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    sd_bus_flush(bus);
    pollfd entries[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {wakeFd_, POLLIN, 0}};
    ::poll(entries, 2, -1);
  }
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

}  // namespace platform::service::testing
