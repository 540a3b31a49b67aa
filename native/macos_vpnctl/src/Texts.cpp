/*
 * Turns platform statuses and errors into text for output, builds the code-signing requirement
 * strings, and checks raw input before it is used. The functions share no state and need no order
 * of calls. Input that cannot be accepted comes back as an empty optional, so the caller chooses
 * the message.
 */
#include "vpnctl/Texts.h"

#include <nlohmann/json.hpp>

namespace vpnctl {

std::string statusName(int status) {
  // Indexed by the numeric status, so the order is part of the contract: 3 gives "connected".
  // Watch also compares against "disconnected" by spelling.
  static const char* const kNames[] = {"invalid",   "disconnected", "connecting",
                                       "connected", "reasserting",  "disconnecting"};
  if (status < 0 || status >= static_cast<int>(std::size(kNames))) return "unknown";
  return kNames[status];
}

std::string activationErrorText(const platform::Error& error) {
  return error.localizedDescription + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

std::string watchDisconnectErrorText(const platform::Error& error) {
  return error.domain + ":" + std::to_string(error.code) + " " + error.localizedDescription;
}

std::string statusDisconnectErrorText(const platform::Error& error) {
  // The underlying error explains best; the error's own failure reason is the last resort.
  std::optional<std::string> reason;
  if (const auto& underlying = error.underlyingError) {
    // An underlying error always supplies a reason, its description standing in for a missing
    // failure reason; the outer error's own reason is then not consulted.
    reason = underlying->failureReason ? underlying->failureReason
                                       : std::optional(underlying->localizedDescription);
  } else {
    reason = error.failureReason;
  }
  // Domain "D", code 7, description "Failed" and reason "refused" give "D:7 Failed | refused";
  // without a reason the bar is left out too.
  std::string text = watchDisconnectErrorText(error);
  if (reason) text += " | " + *reason;
  return text;
}

std::optional<platform::ProviderDictionary> providerConfigurationFromInput(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // A JSON reader that never throws; the depth of what reaches here is bounded by nothing but
  // the input, and nlohmann's parser is iterative, so deep nesting cannot exhaust the stack.
  const nlohmann::json document = nlohmann::json::parse(input, nullptr, false);
  // Malformed text parses to a discarded value, which is not an object, so it leaves here together
  // with arrays and scalars.
  if (!document.is_object()) return std::nullopt;
  const auto server = document.find("vlessConfig");
  // The order matters: get_ref throws on a value of another type, so the string check must come
  // first.
  if (server == document.end() || !server->is_string() ||
      server->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  platform::ProviderDictionary configuration{{"vlessConfig", *server}};
  // An optional member of the wrong type is dropped without failing the whole input, and an empty
  // string is kept. Members not named here are never copied.
  if (auto engine = document.find("xrayConfig"); engine != document.end() && engine->is_string()) {
    configuration.emplace("xrayConfig", *engine);
  }
  if (auto port = document.find("healthSocksPort"); port != document.end() && port->is_number()) {
    configuration.emplace("healthSocksPort", *port);
  }
  return configuration;
}

std::string designatedRequirement(const std::string& teamIdentifier) {
  return std::string("identifier \"") + kExtensionBundleIdentifier +
         "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists "
         "*/ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
         "leaf[subject.OU] = \"" +
         teamIdentifier + "\"";
}

std::string parentRequirement(const std::string& teamIdentifier) {
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + teamIdentifier + "\"";
}

std::optional<std::string> decodeUtf8(const std::vector<std::uint8_t>& bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t lead = bytes[i];
    std::size_t length;
    std::uint32_t minimum;
    std::uint32_t value;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // The minimum is the smallest value that needs this length: C0 80 decodes to 0, below 0x80,
      // and is refused.
      length = 2, minimum = 0x80, value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, value = lead & 0x07u;
    } else {
      return std::nullopt;
    }
    // Checked before the continuation bytes are read; i is below size here, so the subtraction
    // cannot wrap.
    if (size - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      value = (value << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    i += length;
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace vpnctl
