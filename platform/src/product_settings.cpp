#include "platform/product_settings.h"

#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex settingsMutex;

ProductSettings& settingsInForce() {
  static ProductSettings settings;  // guarded by settingsMutex
  return settings;
}

}  // namespace

ProductSettings productSettings() {
  std::lock_guard lock(settingsMutex);
  return settingsInForce();
}

namespace testing {

ScopedProductSettings::ScopedProductSettings(ProductSettings settings) {
  std::lock_guard lock(settingsMutex);
  previous_ = std::exchange(settingsInForce(), std::move(settings));
}

ScopedProductSettings::~ScopedProductSettings() {
  std::lock_guard lock(settingsMutex);
  settingsInForce() = std::move(previous_);
}

}  // namespace testing
}  // namespace platform
