#include <malloc.h>

#include <cstdlib>
#include <string>

#include "layers.h"

namespace engine_library {
namespace {

// The running instance. Touched only under xrayMu (every caller holds it).
std::unique_ptr<engine::Instance>& coreServer() {
  static std::unique_ptr<engine::Instance> instance;
  return instance;
}

}  // namespace

void SetTunFd(int fd) {
  ::setenv("xray.tun.fd", std::to_string(fd).c_str(), 1);
}

void InitEnv(std::string_view datDir, std::string_view mphCachePath) {
  const std::string directory(datDir);
  ::setenv("xray.location.asset", directory.c_str(), 1);
  ::setenv("xray.location.cert", directory.c_str(), 1);
  if (!mphCachePath.empty()) ::setenv("xray.mph.cache", std::string(mphCachePath).c_str(), 1);
}

engine::StartOutcome StartXrayFromJSON(std::string_view configJSON) {
  return engine::startInstance("json", configJSON);
}

std::optional<std::string> RunXrayFromJSON(std::string_view datDir, std::string_view mphCachePath,
                                           std::string_view configJSON) {
  InitEnv(datDir, mphCachePath);
  // Callers stop before they start again; an instance still running here would otherwise keep
  // its sockets and threads with no handle left to close it, so it is closed first.
  if (coreServer()) {
    coreServer()->close();
    coreServer().reset();
  }
  auto outcome = StartXrayFromJSON(configJSON);
  coreServer() = std::move(outcome.instance);
  if (!coreServer()) return outcome.error.empty() ? "engine start failed" : outcome.error;
  ::malloc_trim(0);
  return std::nullopt;
}

std::optional<std::string> CloseCoreServer() {
  if (!coreServer()) return std::nullopt;
  auto error = coreServer()->close();
  coreServer().reset();
  return error;
}

}  // namespace engine_library
