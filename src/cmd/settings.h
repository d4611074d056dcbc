// Process-wide settings: written while the program starts and options are parsed, read
// afterwards. Only configPath changes later, once, when the default path is resolved.
#pragma once

#include <string>

namespace lumo::cmd {

// The service's built-in addresses; LUMO_ADDR and LUMO_MY_ADDR replace them.
inline constexpr const char* kDefaultApiAddr = "https://api.lumo.sh";
inline constexpr const char* kDefaultMyAddr = "https://my.lumo.sh";

struct Settings {
  std::string configPath;
  std::string logLevel = "info";
  std::string logFormat = "text";
  bool noColors = false;
  std::string apiKey;
  std::string defaultPort;
  std::string apiAddr;
  std::string myAddr;
};

[[nodiscard]] Settings& ProcessSettings();

// LoadEnvironmentSettings reads LUMO_MY_ADDR, LUMO_ADDR and LUMO_PORT.
void LoadEnvironmentSettings(Settings& settings);

}  // namespace lumo::cmd
