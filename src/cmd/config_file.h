// The configuration file as the commands use it: path resolution and the API key look-up.
// Failures here are fatal log records.
#pragma once

#include <string>
#include <vector>

#include "client/config.h"
#include "cmd/settings.h"

namespace lumo::cmd {

// ConfigPathInUse returns settings.configPath, resolving and storing the default path first
// when it is empty.
[[nodiscard]] const std::string& ConfigPathInUse(Settings& settings);

// LoadConfigOrExit loads the file at the path in use.
[[nodiscard]] client::Config LoadConfigOrExit(Settings& settings);

// ReportTunnelMistakes logs each mistake at Error level; with any, it fails with
// "N mistake(s) in the tunnels of PATH".
[[nodiscard]] core::Status ReportTunnelMistakes(const std::vector<client::TunnelMistake>& mistakes,
                                                const std::string& path);

// ReadApiKeyFromConfig returns settings.apiKey when set (without touching the file), else
// the file's apiKey, which may be empty.
[[nodiscard]] std::string ReadApiKeyFromConfig(Settings& settings);

}  // namespace lumo::cmd
