// The tunnel's link in systemd-resolved, set over the system bus. What it sets belongs to the link:
// when the device goes (a stop, or a crash that takes the device with it), resolved forgets it.
#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <vector>

#include "resolver_settings.h"

namespace platform::service {
namespace {

// The bus name, object path and interface under which systemd-resolved offers its link settings;
// each call in this class goes to these three.
constexpr const char* kDestination = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// Owns the bus connection it is given and remembers in link_ the one interface it has configured,
// so that revert() knows what to undo. Each apply() sends servers, domains and default route in
// turn and stops at the first call that fails.
class ResolvedSettings final : public ResolverSettings {
 public:
  explicit ResolvedSettings(sd_bus* bus) : bus_(bus) {}
  ~ResolvedSettings() override {
    // Reverting needs the connection, so it has to come before the bus is released.
    revert();
    sd_bus_flush_close_unref(bus_);
  }

  std::optional<std::string> apply(int interfaceIndex, const DnsSettings& dns) override {
    // Another index means another device: the old link is reverted first, since link_ holds just
    // one. It is set before the first call, so a failure halfway still leaves revert() something
    // to undo.
    if (link_ && *link_ != interfaceIndex) revert();
    link_ = interfaceIndex;
    if (auto problem = setServers(interfaceIndex, dns.servers)) return problem;
    std::vector<std::pair<std::string, bool>> domains;
    // Without matchDomains the list stays empty and the link does not become the default route.
    // With {""} the list is the single routing domain "." and everyDomain is true; with
    // {"corp.example"} it is that one routing domain and everyDomain is false.
    if (dns.matchDomains) {
      for (const auto& domain : *dns.matchDomains) {
        // The empty domain means every name: resolved's routing domain "~.".
        domains.emplace_back(domain.empty() ? "." : domain, true);
      }
    }
    if (auto problem = setDomains(interfaceIndex, domains)) return problem;
    bool everyDomain =
        dns.matchDomains && dns.matchDomains->size() == 1 && dns.matchDomains->front().empty();
    return call("SetLinkDefaultRoute", "ib", interfaceIndex, everyDomain ? 1 : 0);
  }

  void revert() override {
    if (!link_) return;
    call("RevertLink", "i", *link_);
    link_.reset();
  }

  std::optional<std::string> removeLeftovers() override { return std::nullopt; }

  std::string describe() const override { return "systemd-resolved"; }

 private:
  // The arguments must match `types`, a D-Bus signature such as "ib" for an integer and a boolean,
  // because sd-bus reads them as C variadic arguments. That is why the boolean is passed as an
  // int.
  template <typename... Arguments>
  std::optional<std::string> call(const char* method, const char* types, Arguments... arguments) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_call_method(bus_, kDestination, kPath, kManager, method, &error, nullptr,
                                    types, arguments...);
    std::optional<std::string> problem;
    if (result < 0) {
      problem = std::string("systemd-resolved refused ") + method + ": " +
                (error.message ? error.message : "no reason given");
    }
    // The message text belongs to the error, so it is copied into `problem` before the error is
    // freed.
    sd_bus_error_free(&error);
    return problem;
  }

  // Takes over the caller's reference to `message` and drops it on success and failure alike, so
  // callers must not touch the message afterwards.
  std::optional<std::string> send(sd_bus_message* message, const char* method) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = sd_bus_call(bus_, message, 0, &error, nullptr);
    std::optional<std::string> problem;
    if (result < 0) {
      problem = std::string("systemd-resolved refused ") + method + ": " +
                (error.message ? error.message : "no reason given");
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(message);
    return problem;
  }

  std::optional<std::string> setServers(int link, const std::vector<std::string>& servers) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus_, &message, kDestination, kPath, kManager,
                                       "SetLinkDNS") < 0) {
      return "cannot build a message to systemd-resolved";
    }
    sd_bus_message_append(message, "i", link);
    sd_bus_message_open_container(message, 'a', "(iay)");
    for (const auto& server : servers) {
      unsigned char bytes[16];
      int family = ::inet_pton(AF_INET, server.c_str(), bytes) == 1 ? AF_INET : AF_INET6;
      // Text that is neither an IPv4 nor an IPv6 address is left out, and the remaining servers
      // are still sent.
      if (family == AF_INET6 && ::inet_pton(AF_INET6, server.c_str(), bytes) != 1) continue;
      sd_bus_message_open_container(message, 'r', "iay");
      sd_bus_message_append(message, "i", family);
      sd_bus_message_append_array(message, 'y', bytes, family == AF_INET ? 4 : 16);
      sd_bus_message_close_container(message);
    }
    sd_bus_message_close_container(message);
    return send(message, "SetLinkDNS");
  }

  std::optional<std::string> setDomains(int link,
                                        const std::vector<std::pair<std::string, bool>>& domains) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus_, &message, kDestination, kPath, kManager,
                                       "SetLinkDomains") < 0) {
      return "cannot build a message to systemd-resolved";
    }
    sd_bus_message_append(message, "i", link);
    sd_bus_message_open_container(message, 'a', "(sb)");
    for (const auto& [domain, routing] : domains) {
      sd_bus_message_append(message, "(sb)", domain.c_str(), routing ? 1 : 0);
    }
    sd_bus_message_close_container(message);
    return send(message, "SetLinkDomains");
  }

  sd_bus* bus_;
  std::optional<int> link_;
};

}  // namespace

// NameHasOwner asks the bus daemon itself, so the question does not depend on resolved answering.
// If that call fails, `owned` stays 0 and the caller gets null, as when resolved is absent;
// otherwise the connection passes to the new object.
std::unique_ptr<ResolverSettings> makeResolvedSettings() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                         kDestination) >= 0) {
    sd_bus_message_read(reply, "b", &owned);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  if (!owned) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return std::make_unique<ResolvedSettings>(bus);
}

}  // namespace platform::service
