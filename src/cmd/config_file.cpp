#include "cmd/config_file.h"

#include "logging/logger.h"
#include "pathext/config_path.h"

namespace lumo::cmd {

const std::string& ConfigPathInUse(Settings& settings) {
  if (settings.configPath.empty()) {
    auto path = pathext::GetCliConfigPath();
    if (!path) logging::Fatal("Failed to get config path: {}", path.error().Text());
    settings.configPath = std::move(*path);
  }
  return settings.configPath;
}

client::Config LoadConfigOrExit(Settings& settings) {
  auto config = client::LoadConfigFromFile(ConfigPathInUse(settings));
  if (!config) logging::Fatal("Failed to load configuration: {}", config.error().Text());
  return std::move(*config);
}

std::string ReadApiKeyFromConfig(Settings& settings) {
  if (!settings.apiKey.empty()) return settings.apiKey;
  return LoadConfigOrExit(settings).ApiKey;
}

}  // namespace lumo::cmd
