#include <nlohmann/json.hpp>

#include "base64.h"
#include "layers.h"

namespace engine_library {

using nlohmann::json;

namespace {

// Writes compact JSON; nothing and the writer's text when a value is not valid UTF-8.
std::optional<std::string> written(const json& value, std::string& error) {
  try {
    return value.dump();
  } catch (const json::exception& failure) {
    error = failure.what();
    return std::nullopt;
  }
}

std::optional<std::string> optionalText(const json& object, const char* key, bool& malformed) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    malformed = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

RequestOrError NewXrayRunFromJSONRequest(std::string_view datDir, std::string_view mphCachePath,
                                         std::string_view configJSON) {
  json record = json::object();
  if (!datDir.empty()) record["datDir"] = datDir;
  if (!mphCachePath.empty()) record["mphCachePath"] = mphCachePath;
  if (!configJSON.empty()) record["configJSON"] = configJSON;
  std::string error;
  auto text = written(record, error);
  if (!text) return {{}, error};
  return {encodeBase64(*text), std::nullopt};
}

std::string EncodeToBase64(std::string_view data, const std::optional<std::string>& error) {
  // Members in a fixed order: success, data, error.
  nlohmann::ordered_json envelope = {{"success", !error.has_value()}};
  if (!data.empty()) envelope["data"] = data;
  if (error && !error->empty()) envelope["error"] = *error;
  // An engine error text may quote bytes that are not UTF-8; they are replaced rather than
  // letting the writer fail, which would lose the error.
  try {
    return encodeBase64(envelope.dump(-1, ' ', false, json::error_handler_t::replace));
  } catch (const nlohmann::ordered_json::exception&) {
    return {};
  }
}

std::string RunXrayFromJSON(std::string_view request) {
  auto decoded = decodeBase64(request);
  if (!decoded.bytes) return EncodeToBase64({}, decoded.error);
  const json record = json::parse(*decoded.bytes, nullptr, false);
  if (record.is_discarded() || !record.is_object()) {
    return EncodeToBase64({}, std::string("request is not a JSON object"));
  }
  bool malformed = false;
  RunXrayFromJSONRequest fields;
  fields.DatDir = optionalText(record, "datDir", malformed).value_or("");
  fields.MphCachePath = optionalText(record, "mphCachePath", malformed).value_or("");
  fields.ConfigJSON = optionalText(record, "configJSON", malformed).value_or("");
  if (malformed) return EncodeToBase64({}, std::string("request field is not a string"));
  return EncodeToBase64({}, RunXrayFromJSON(fields.DatDir, fields.MphCachePath, fields.ConfigJSON));
}

std::string StopXray() {
  return EncodeToBase64({}, CloseCoreServer());
}

std::string decodeCallError(std::string_view envelope) {
  auto decoded = decodeBase64(envelope);
  if (!decoded.bytes) return decoded.error;
  const json response = json::parse(*decoded.bytes, nullptr, false);
  if (response.is_discarded() || !response.is_object()) {
    // An empty envelope is a writer failure; it must not read as success.
    return decoded.bytes->empty() ? "xray call failed" : *decoded.bytes;
  }
  bool success = false;
  if (auto it = response.find("success"); it != response.end() && !it->is_null()) {
    if (!it->is_boolean()) return *decoded.bytes;
    success = it->get<bool>();
  }
  bool malformed = false;
  optionalText(response, "data", malformed);  // read only to check its type
  auto error = optionalText(response, "error", malformed);
  if (malformed) return *decoded.bytes;
  if (success) return {};
  if (error && !error->empty()) return *error;
  return "xray call failed";
}

}  // namespace engine_library
