#include "private_bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/testing/process_resources.h"

namespace platform::service::testing {

PrivateBus::PrivateBus(const std::filesystem::path& directory) {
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
    // No destructor runs for a constructor that throws: the daemon is ended here.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
    throw std::runtime_error("dbus-daemon did not start");
  }
}

PrivateBus::~PrivateBus() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

}  // namespace platform::service::testing
