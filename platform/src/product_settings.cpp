#include "platform/product_settings.h"

#include <mutex>
#include <utility>
#include "thread_annotations.h"

namespace platform {
namespace {

vantorq::Mutex settingsMutex;

ProductSettings& settingsInForce() {
  static ProductSettings settings;  // guarded by settingsMutex
  return settings;
}

}  // namespace

const char* builtSigningTeamIdentifier() {
  return VANTORQ_TEAM_IDENTIFIER;
}

ProductSettings productSettings() {
  vantorq::MutexLock lock(settingsMutex);
  return settingsInForce();
}

namespace testing {

ScopedProductSettings::ScopedProductSettings(ProductSettings settings) {
  vantorq::MutexLock lock(settingsMutex);
  previous_ = std::exchange(settingsInForce(), std::move(settings));
}

ScopedProductSettings::~ScopedProductSettings() {
  vantorq::MutexLock lock(settingsMutex);
  settingsInForce() = std::move(previous_);
}

}  // namespace testing
}  // namespace platform
