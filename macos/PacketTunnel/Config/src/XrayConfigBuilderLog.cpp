// The engine's "log" object, driven by two keys of the application group's shared preferences.
#include <array>
#include <system_error>

#include "UnicodeText.h"
#include "XrayConfigBuilder.h"
#include "platform/group_container.h"
#include "platform/product_settings.h"
#include "platform/shared_preferences.h"
#include "platform/system_log.h"

namespace XrayConfigBuilder {

using nlohmann::json;

namespace {

constexpr std::string_view kLogLevelKey = "vantorq.xray_log_level";
constexpr std::string_view kFileLoggingKey = "vantorq.xray_file_logging_enabled";
constexpr std::array<std::string_view, 5> kLogLevels = {"none", "debug", "info", "warning",
                                                        "error"};

}  // namespace

std::optional<std::filesystem::path> sharedLogDir() {
  return platform::groupContainerPath(platform::productSettings().appGroupIdentifier);
}

void rotateLogIfNeeded(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size < kLogRotationBytes) return;
  std::filesystem::remove(path, error);
}

json buildLog() {
  const auto preferences =
      platform::SharedPreferences::open(platform::productSettings().appGroupIdentifier);
  std::optional<std::string> storedLevel;
  if (preferences) {
    if (auto text = preferences->string(kLogLevelKey)) storedLevel = UnicodeText::lowercased(*text);
  }
  std::string level = "warning";
  for (auto accepted : kLogLevels) {
    if (storedLevel && *storedLevel == accepted) level = *storedLevel;
  }

  json log = {{"loglevel", level}};
  const bool fileLogging = preferences && preferences->contains(kFileLoggingKey)
                               ? preferences->boolean(kFileLoggingKey)
                               : storedLevel.has_value();
  if (!fileLogging) return log;

  auto directory = sharedLogDir();
  if (!directory) return log;
  const auto accessPath = *directory / "xray-access.log";
  const auto errorPath = *directory / "xray-error.log";
  rotateLogIfNeeded(accessPath);
  rotateLogIfNeeded(errorPath);
  log["access"] = accessPath.string();
  log["error"] = errorPath.string();
  platform::systemLog("🔵 [XrayConfig] log → " + errorPath.string() + " (level=" + level + ")");
  return log;
}

}  // namespace XrayConfigBuilder
