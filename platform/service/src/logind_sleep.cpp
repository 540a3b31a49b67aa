/*
 * Delays the machine's sleep until the tunnel is ready, through sd-bus callbacks and asio
 * handlers. start() opens the bus, subscribes to the sleep signal, queues the inhibitor request
 * and makes the first process() call, which dispatches messages and arms the next wait on the
 * descriptor. A sleep notice starts a timer beside the sleep callback, and whichever finishes
 * first releases the inhibitor in letSleep(); a wake notice requests a new one. round_ ties those
 * completions to their own sleep, and alive_ guards handlers that outlive the object.
 */
#include "logind_sleep.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

namespace platform::service {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

void note(const std::string& line) {
  std::fprintf(stderr, "vantorq-platformd: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

std::unique_ptr<LogindSleep> LogindSleep::start(asio::io_context& io, const std::string& busAddress,
                                                std::chrono::milliseconds limit, Sleep sleep,
                                                Wake wake, std::string& whyNot) {
  sd_bus* bus = nullptr;
  int result;
  // A given address takes the longer path, where set_bus_client makes sd-bus do the bus handshake;
  // each step runs only if the one before it succeeded.
  if (busAddress.empty()) {
    result = sd_bus_open_system(&bus);
  } else {
    result = sd_bus_new(&bus);
    if (result >= 0) result = sd_bus_set_address(bus, busAddress.c_str());
    if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0) result = sd_bus_start(bus);
  }
  if (result < 0) {
    whyNot = std::string("the system bus cannot be reached: ") + std::strerror(-result);
    sd_bus_unref(bus);
    return nullptr;
  }
  // From here the object owns the bus, so a failed match needs no unref of its own: the destructor
  // closes the connection.
  std::unique_ptr<LogindSleep> self(
      new LogindSleep(io, bus, limit, std::move(sleep), std::move(wake)));
  result = sd_bus_match_signal(bus, &self->signalSlot_, kLogind, kLogindPath, kLogindManager,
                               "PrepareForSleep", &LogindSleep::onPrepareForSleep, self.get());
  if (result < 0) {
    whyNot = std::string("cannot follow logind's sleep notice: ") + std::strerror(-result);
    return nullptr;
  }
  // This only queues the request; process() then flushes it and arms the first wait, without which
  // no later message would be read.
  self->takeInhibitor();
  self->process();
  return self;
}

LogindSleep::LogindSleep(asio::io_context& io, sd_bus* bus, std::chrono::milliseconds limit,
                         Sleep sleep, Wake wake)
    : bus_(bus),
      busFd_(io),
      timer_(io),
      limit_(limit),
      sleep_(std::move(sleep)),
      wake_(std::move(wake)) {
  // The bus keeps its descriptor: asio only watches a copy.
  busFd_.assign(::fcntl(sd_bus_get_fd(bus_), F_DUPFD_CLOEXEC, 0));
}

// Cancelled asio handlers still run later from the io_context, so alive_ turns false first and
// their shared copy keeps them off the destroyed object.
LogindSleep::~LogindSleep() {
  *alive_ = false;
  asio::error_code ignored;
  busFd_.close(ignored);
  timer_.cancel();
  sd_bus_slot_unref(inhibitSlot_);
  sd_bus_slot_unref(signalSlot_);
  sd_bus_flush_close_unref(bus_);
}

void LogindSleep::takeInhibitor() {
  if (inhibitor_ || inhibitSlot_) return;
  int result =
      sd_bus_call_method_async(bus_, &inhibitSlot_, kLogind, kLogindPath, kLogindManager, "Inhibit",
                               &LogindSleep::onInhibitReply, this, "ssss", "sleep", "Vantorq VPN",
                               "The VPN tunnel prepares for sleep", "delay");
  if (result < 0)
    note(std::string("cannot ask logind for a sleep delay: ") + std::strerror(-result));
}

int LogindSleep::onInhibitReply(sd_bus_message* message, void* context, sd_bus_error*) {
  auto* self = static_cast<LogindSleep*>(context);
  // Clearing the slot, whatever the outcome, lets takeInhibitor() ask again after the next wake.
  self->inhibitSlot_ = sd_bus_slot_unref(self->inhibitSlot_);
  if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
    note(std::string("logind refused a sleep delay: ") +
         (error->message ? error->message : "no reason given"));
    return 0;
  }
  int fd = -1;
  if (sd_bus_message_read(message, "h", &fd) < 0 || fd < 0) return 0;
  // The message owns the descriptor it carries; the delay lasts as long as our copy.
  self->inhibitor_ = ipc::Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  note("holding a sleep delay from logind");
  return 0;
}

int LogindSleep::onPrepareForSleep(sd_bus_message* message, void* context, sd_bus_error*) {
  auto* self = static_cast<LogindSleep*>(context);
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  if (sleeping) {
    // If this sleep is round 1, its wake makes round_ 2; a late ready call still carries 1 and
    // cannot release the inhibitor taken after that wake.
    const std::uint64_t round = ++self->round_;
    note("logind announces sleep");
    self->timer_.expires_after(self->limit_);
    self->timer_.async_wait([self, round, alive = self->alive_](const asio::error_code& error) {
      if (error || !*alive) return;
      note("the tunnel did not get ready for sleep in time; sleep goes ahead");
      self->letSleep(round);
    });
    self->sleep_([self, round, alive = self->alive_] {
      if (*alive) self->letSleep(round);
    });
  } else {
    ++self->round_;
    self->timer_.cancel();
    note("logind announces the wake");
    self->wake_();
    self->takeInhibitor();
  }
  return 0;
}

void LogindSleep::letSleep(std::uint64_t round) {
  // The second of timer and ready call stops here too, since the first already released the
  // inhibitor.
  if (round != round_ || !inhibitor_) return;
  timer_.cancel();
  inhibitor_.reset();
  note("sleep delay released");
}

void LogindSleep::process() {
  // Drains until sd-bus reports nothing left: messages it has already buffered would not make the
  // descriptor readable again. The wait is one-shot, so watch() follows each drain.
  for (;;) {
    int result = sd_bus_process(bus_, nullptr);
    if (result < 0) {
      note(std::string("the system bus connection failed: ") + std::strerror(-result));
      return;
    }
    if (result == 0) break;
  }
  sd_bus_flush(bus_);
  watch();
}

void LogindSleep::watch() {
  busFd_.async_wait(asio::posix::stream_descriptor::wait_read,
                    [this, alive = alive_](const asio::error_code& error) {
                      if (error || !*alive) return;
                      process();
                    });
}

}  // namespace platform::service
