#include "engine_library.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "layers.h"
#include "thread_annotations.h"

namespace {

vantorq::Mutex xrayMu;
std::string lastError GUARDED_BY(xrayMu);

}  // namespace

extern "C" int32_t XrayStart(const char* configJSON, int32_t tunFd) {
  vantorq::MutexLock lock(xrayMu);
  lastError.clear();
  // An exception anywhere below counts as the engine panicking: the start fails, the process
  // goes on.
  try {
    const std::string config = configJSON != nullptr ? configJSON : "";
    if (config.empty()) {
      lastError = "empty Xray config JSON";
      return 1;
    }
    engine_library::SetTunFd(tunFd);
    auto request = engine_library::NewXrayRunFromJSONRequest("", "", config);
    if (request.error) {
      lastError = *request.error;
      return 1;
    }
    std::string failure =
        engine_library::decodeCallError(engine_library::RunXrayFromJSON(request.request));
    if (!failure.empty()) {
      lastError = std::move(failure);
      return 1;
    }
    return 0;
  } catch (...) {
    lastError = "xray panic";
    return 1;
  }
}

extern "C" void XrayStop(void) {
  vantorq::MutexLock lock(xrayMu);
  try {
    std::string failure = engine_library::decodeCallError(engine_library::StopXray());
    if (!failure.empty()) lastError = std::move(failure);
  } catch (...) {
    lastError = "xray panic";
  }
}

extern "C" char* XrayLastError(void) {
  vantorq::MutexLock lock(xrayMu);
  if (lastError.empty()) return nullptr;
  char* copy = static_cast<char*>(std::malloc(lastError.size() + 1));
  if (copy != nullptr) std::memcpy(copy, lastError.c_str(), lastError.size() + 1);
  return copy;
}
