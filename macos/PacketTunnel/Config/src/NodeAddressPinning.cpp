#include "NodeAddressPinning.h"

#include <algorithm>

#include "BoundedJson.h"
#include "UnicodeText.h"

namespace NodeAddressPinning {

using nlohmann::json;

namespace {

bool namesHost(const json& value, const std::string& lowercasedHost) {
  return value.is_string() &&
         UnicodeText::lowercased(value.get_ref<const std::string&>()) == lowercasedHost;
}

bool isMissingOrEmptyText(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty();
}

// Rewrites one outbound; false when nothing in it names the host.
bool pinOutbound(json& outbound, const std::string& lowercasedHost, std::string_view host,
                 std::string_view ip) {
  auto settings = outbound.find("settings");
  if (settings == outbound.end() || !settings->is_object()) return false;

  bool changed = false;
  if (auto vnext = settings->find("vnext");
      vnext != settings->end() && vnext->is_array() &&
      std::all_of(vnext->begin(), vnext->end(), [](const json& s) { return s.is_object(); })) {
    for (auto& server : *vnext) {
      auto address = server.find("address");
      if (address != server.end() && namesHost(*address, lowercasedHost)) {
        *address = ip;
        changed = true;
      }
    }
  }
  if (auto address = settings->find("address");
      address != settings->end() && namesHost(*address, lowercasedHost)) {
    *address = ip;
    changed = true;
  }
  if (!changed) return false;

  // Only sections already present get the name back; without a "streamSettings" object there is
  // nothing to fix and none is added.
  auto streamSettings = outbound.find("streamSettings");
  if (streamSettings == outbound.end() || !streamSettings->is_object()) return true;
  const auto ensure = [&](const char* section, const char* key) {
    auto object = streamSettings->find(section);
    if (object != streamSettings->end() && object->is_object() &&
        isMissingOrEmptyText(*object, key)) {
      (*object)[key] = host;
    }
  };
  ensure("tlsSettings", "serverName");
  ensure("realitySettings", "serverName");
  for (const char* section :
       {"xhttpSettings", "splithttpSettings", "wsSettings", "httpupgradeSettings"}) {
    ensure(section, "host");
  }
  return true;
}

}  // namespace

std::string pin(std::string_view config, std::string_view host, std::string_view ip) {
  if (host == ip) return std::string(config);
  auto document = BoundedJson::parse(config);
  if (!document || !document->is_object()) return std::string(config);
  auto outbounds = document->find("outbounds");
  if (outbounds == document->end() || !outbounds->is_array()) return std::string(config);
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) return std::string(config);
  }

  const std::string lowercasedHost = UnicodeText::lowercased(UnicodeText::validUtf8(host));
  bool changed = false;
  for (auto& outbound : *outbounds) {
    if (pinOutbound(outbound, lowercasedHost, host, ip)) changed = true;
  }
  if (!changed) return std::string(config);
  auto text = BoundedJson::serialize(*document);
  return text ? std::move(*text) : std::string(config);
}

}  // namespace NodeAddressPinning
