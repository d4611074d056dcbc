// Process-wide settings: written while the program starts and options are parsed, read
// afterwards. Only configPath changes later, once, when the default path is resolved.
#pragma once

#include <string>

#include "api/endpoint.h"

namespace lumo::cmd {

// The service's built-in addresses; LUMO_ADDR and LUMO_MY_ADDR replace them.
inline constexpr const char* kDefaultApiAddr = api::kDefaultApiAddr;
inline constexpr const char* kDefaultMyAddr = api::kDefaultMyAddr;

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
