/*
 * Builds the command group that checks the configuration file, stores credentials in it and lists
 * its tunnel names. Each builder returns a Command whose run lambda keeps a reference to the
 * shared Settings, so the Settings object must outlive the command tree. A run sets up the logger
 * first, since later steps report through it, then loads the file by way of LoadConfigOrExit,
 * which also settles the path in use.
 */
#include <filesystem>

#include "cmd/commands.h"
#include "cmd/config_file.h"
#include "cmd/logger_setup.h"
#include "cmd/tunnel_plans.h"
#include "logging/logger.h"

namespace lumo::cmd {
namespace {

struct configSaveApiKeyCommandOptions {
  std::string apiKey;
};

struct configSaveTokenCommandOptions {
  std::string tunnelToken;
};

std::unique_ptr<Command> configCheckCommand(Settings& settings) {
  auto command = std::make_unique<Command>("check [flags]", "Check configuration file");
  command->run = [&settings](const Args&) -> core::Status {
    SetupLogger(settings);
    const std::string& path = ConfigPathInUse(settings);
    const client::Config config = LoadConfigOrExit(settings);
    // Loading proves only that the file can be read as a configuration; planning the tunnels finds
    // mistakes in their entries. The plan itself is dropped, so no tunnel is started here.
    if (auto status = ReportTunnelMistakes(PlanTunnels(config, {}, settings.apiAddr).mistakes, path); !status) {
      return status;
    }
    logging::Info("Valid configuration file at {}", path);
    return {};
  };
  return command;
}

// saveCredential is the shared read-modify-write of the two save commands.
core::Status saveCredential(Settings& settings, const Args& args, const char* missing, std::string client::Config::*field,
                            std::string& kept, const char* saved) {
  SetupLogger(settings);
  // Checked before the file is touched, so a missing argument leaves the configuration as it was.
  if (args.empty()) return core::Fail(missing);
  kept = args.front();
  client::Config config = LoadConfigOrExit(settings);
  // The member pointer picks the one field to change; the other fields go back as they were
  // loaded.
  config.*field = kept;
  // settings.configPath can be read directly only because LoadConfigOrExit above has resolved and
  // stored the default path. Saving before loading could pass an empty path.
  if (auto status = client::SaveConfigToFile(settings.configPath, config); !status) {
    logging::Fatal("Failed to save configuration: {}", status.error().Text());
  }
  logging::Info("{}", saved);
  return {};
}

std::unique_ptr<Command> configSaveApiKeyCommand(Settings& settings) {
  auto command = std::make_unique<Command>("save-api-key KEY [flags]", "Save Lumo api key to configuration file");
  auto options = std::make_shared<configSaveApiKeyCommandOptions>();
  command->run = [&settings, options](const Args& args) {
    // The options object is shared with the lambda, so the string that saveCredential fills
    // through its kept reference lives as long as the lambda does.
    return saveCredential(settings, args, "api key must be specified", &client::Config::ApiKey, options->apiKey,
                          "Api key saved");
  };
  return command;
}

std::unique_ptr<Command> configSaveTokenCommand(Settings& settings) {
  auto command = std::make_unique<Command>("save-token TOKEN [flags]", "Save Lumo token to configuration file");
  auto options = std::make_shared<configSaveTokenCommandOptions>();
  command->run = [&settings, options](const Args& args) {
    return saveCredential(settings, args, "token must be specified", &client::Config::Token, options->tunnelToken,
                          "Token saved");
  };
  return command;
}

// configTunnelNamesCommand lists the names for shell completion, one a line. Names are
// letters, digits and "-_.", so a completion script may take them as words.
std::unique_ptr<Command> configTunnelNamesCommand(Settings& settings) {
  auto command = std::make_unique<Command>("tunnel-names", "List the tunnels of the configuration file");
  command->hidden = true;
  command->run = [&settings](const Args&) -> core::Status {
    SetupLogger(settings);
    // Only a plain file: a pipe or a device named on the line would hold up the shell's Tab.
    std::error_code ec;
    const auto type = std::filesystem::status(ConfigPathInUse(settings), ec).type();
    // If the type cannot be determined, ec is set and the load below decides the outcome. A known
    // type other than a regular file ends with success and no output.
    if (!ec && type != std::filesystem::file_type::regular) return {};
    std::string names;
    // The names are gathered first and written in one call, so a failed load prints no partial
    // list.
    for (const auto& entry : LoadConfigOrExit(settings).Tunnels) names += entry.Name + "\n";
    return WriteStdout(names);
  };
  return command;
}

}  // namespace

std::unique_ptr<Command> configCommand(Settings& settings) {
  auto command = std::make_unique<Command>("config", "Configuration file operations");
  command->AddCommand(configCheckCommand(settings));
  command->AddCommand(configSaveApiKeyCommand(settings));
  command->AddCommand(configSaveTokenCommand(settings));
  command->AddCommand(configTunnelNamesCommand(settings));
  return command;
}

}  // namespace lumo::cmd
