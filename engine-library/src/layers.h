// The layers behind the entry points. Internal to the library; exposed for its tests.
//
//   entry points (xrayMu, lastError)
//     -> request layer: base64 JSON request record in, base64 JSON response envelope out
//       -> instance layer: process environment for the engine, start and close of the instance
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace engine_library {

// --- request layer -----------------------------------------------------------------------------

struct RunXrayFromJSONRequest {
  std::string DatDir;        // "datDir"
  std::string MphCachePath;  // "mphCachePath"
  std::string ConfigJSON;    // "configJSON"
};

struct RequestOrError {
  std::string request;  // base64 text
  std::optional<std::string> error;
};

RequestOrError NewXrayRunFromJSONRequest(std::string_view datDir, std::string_view mphCachePath,
                                         std::string_view configJSON);
// Runs a base64 request; returns the base64 response envelope.
std::string RunXrayFromJSON(std::string_view request);
// Closes the running instance; returns the base64 response envelope.
std::string StopXray();

// The envelope for a result text and an optional error; empty when the writer fails.
std::string EncodeToBase64(std::string_view data, const std::optional<std::string>& error);
// The failure text carried by an envelope; empty means success.
std::string decodeCallError(std::string_view envelope);

// --- instance layer ----------------------------------------------------------------------------

void SetTunFd(int fd);
void InitEnv(std::string_view datDir, std::string_view mphCachePath);
engine::StartOutcome StartXrayFromJSON(std::string_view configJSON);
// Starts an instance and keeps it as coreServer; the error text on failure.
std::optional<std::string> RunXrayFromJSON(std::string_view datDir, std::string_view mphCachePath,
                                           std::string_view configJSON);
// Closes coreServer if there is one; the close's error text on failure.
std::optional<std::string> CloseCoreServer();

}  // namespace engine_library
