/*
 * Assembles the program's command tree and binds the global options to the Settings object, which
 * must therefore outlive the tree.
 */
#include <algorithm>

#include "cmd/commands.h"

namespace lumo::cmd {

// Visits a command before its children, and only those attached at the time of the call.
void walkCommands(Command& command, const std::function<void(Command&)>& action) {
  action(command);
  for (const auto& child : command.Children()) walkCommands(*child, action);
}

std::unique_ptr<Command> rootCommand(Settings& settings) {
  auto root = std::make_unique<Command>("lumo", "Tunnel local ports to public URLs");
  root->longDescription = "Lumo gives a local TCP port or HTTP service a public address for as long as it runs.";
  root->example = "  lumo http 8080\n  lumo tcp 5432";

  root->AddCommand(tcpCommand(settings));
  root->AddCommand(httpCommand(settings));
  root->AddCommand(startCommand(settings));
  root->AddCommand(configCommand(settings));
  root->AddCommand(domainCommand(settings));
  root->AddCommand(versionCommand());
  root->AddCommand(completionCommand(*root));
  // The command keeps a reference to the root, which survives the return because moving the
  // unique_ptr does not move the Command. It renders when run, so the options added below are
  // included.
  root->AddCommand(manpageCommand(*root));

  root->AddString("log-level", settings.logLevel, "Logging level: debug, info, warn, error, fatal",
                  {.env = "LUMO_LOG_LEVEL", .persistent = true});
  root->AddString("log-format", settings.logFormat, "Log record format: text, json",
                  {.env = "LUMO_LOG_FORMAT", .persistent = true});
  root->AddBool("no-colors", settings.noColors, "Disable colors in output", {.persistent = true});
  root->AddString("config", settings.configPath, "Path to configuration file",
                  {.env = "LUMO_CONFIG", .persistent = true, .forCandidates = true});

  // Runs last so that every subcommand attached above gets its help option.
  walkCommands(*root, [](Command& command) { command.AddHelpOption("Help for " + command.Name()); });
  return root;
}

}  // namespace lumo::cmd
