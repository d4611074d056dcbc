/*
 * Settles which configuration file the commands use and reads it for them. The path is resolved at
 * most once per Settings object and kept there, so loading, saving and messages agree on it.
 */
#include "cmd/config_file.h"

#include <fmt/format.h>

#include "logging/control_escape.h"
#include "logging/logger.h"
#include "pathext/config_path.h"

namespace lumo::cmd {

const std::string& ConfigPathInUse(Settings& settings) {
  if (settings.configPath.empty()) {
    auto path = pathext::GetCliConfigPath();
    if (!path) logging::Fatal("Failed to get config path: {}", path.error().Text());
    // Stored rather than just returned: the reference stays valid for the caller, and code that
    // reads settings.configPath directly sees the same path.
    settings.configPath = std::move(*path);
  }
  return settings.configPath;
}

client::Config LoadConfigOrExit(Settings& settings) {
  auto config = client::LoadConfigFromFile(ConfigPathInUse(settings));
  if (!config) logging::Fatal("Failed to load configuration: {}", config.error().Text());
  // Dereferencing here relies on Fatal not returning when the load failed.
  return std::move(*config);
}

core::Status ReportTunnelMistakes(const std::vector<client::TunnelMistake>& mistakes, const std::string& path) {
  for (const auto& mistake : mistakes) logging::Error("{}", logging::Outside(mistake.String()));
  if (mistakes.empty()) return {};
  // One entry gives "1 mistake in the tunnels of PATH", three give "3 mistakes in the tunnels of
  // PATH".
  return core::Fail(
      fmt::format("{} {} in the tunnels of {}", mistakes.size(), mistakes.size() == 1 ? "mistake" : "mistakes", path));
}

std::string ReadApiKeyFromConfig(Settings& settings) {
  if (!settings.apiKey.empty()) return settings.apiKey;
  return LoadConfigOrExit(settings).ApiKey;
}

}  // namespace lumo::cmd
