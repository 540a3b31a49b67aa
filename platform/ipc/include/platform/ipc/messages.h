// The values that travel in platform messages, to and from their JSON form.
//
// Every message is a JSON object with a "type". A request carries an "id" chosen by its sender;
// its answer is {"type": "reply", "id": …} with the result's members, or with "error" (an error
// object) when the request failed. Notices carry no "id" and get no answer.
//
// Decoders take what a peer sent: they never throw, and return nothing (with a reason) for a value
// of the wrong shape.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/network_settings.h"
#include "platform/tunnel_provider.h"

namespace platform::ipc {

// The name of a session's TUN device: the service creates it, the extension's path monitor leaves
// it out of the path.
inline constexpr const char* kTunnelDeviceName = "vantorq0";

template <typename T>
struct Decoded {
  std::optional<T> value;
  std::string reason;  // why not, when there is no value

  static Decoded fail(std::string why) { return {std::nullopt, std::move(why)}; }
  explicit operator bool() const { return value.has_value(); }
};

nlohmann::json encodeError(const Error& error);
Decoded<Error> decodeError(const nlohmann::json& value);

// A dictionary is a JSON object; null stands for none.
nlohmann::json encodeDictionary(const std::optional<ProviderDictionary>& dictionary);
Decoded<std::optional<ProviderDictionary>> decodeDictionary(const nlohmann::json& value);

nlohmann::json encodeSettings(const std::optional<TunnelNetworkSettings>& settings);
Decoded<std::optional<TunnelNetworkSettings>> decodeSettings(const nlohmann::json& value);

// Bytes travel as standard base64 texts.
std::string encodeBytes(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> decodeBytes(const nlohmann::json& value);

// A VPN configuration as the service stores it and clients see it.
struct TunnelProtocolRecord {
  std::string serverAddress;
  std::string providerBundleIdentifier;
  std::optional<ProviderDictionary> providerConfiguration;
  std::optional<std::string> designatedRequirement;

  friend bool operator==(const TunnelProtocolRecord&, const TunnelProtocolRecord&) = default;
};

struct ConfigurationRecord {
  std::string identifier;  // given by the service on first save
  std::string localizedDescription;
  bool enabled = false;
  // None when the configuration has no protocol, or one of another kind than a tunnel provider.
  std::optional<TunnelProtocolRecord> protocol;

  friend bool operator==(const ConfigurationRecord&, const ConfigurationRecord&) = default;
};

nlohmann::json encodeConfiguration(const ConfigurationRecord& record);
Decoded<ConfigurationRecord> decodeConfiguration(const nlohmann::json& value);

// Reads the member `key` of an object as T; nothing when absent or of another type.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key);
std::optional<std::int64_t> integerMember(const nlohmann::json& object, const char* key);
std::optional<std::uint64_t> idMember(const nlohmann::json& object);

// Builders for the common shapes.
nlohmann::json request(const char* type, std::uint64_t id);
nlohmann::json reply(std::uint64_t id);
nlohmann::json errorReply(std::uint64_t id, const Error& error);

}  // namespace platform::ipc
