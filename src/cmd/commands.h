// Builders of the program's commands. Each returns a command ready to be put into the tree.
#pragma once

#include <functional>
#include <memory>

#include "cmd/command.h"
#include "cmd/settings.h"

namespace lumo::cmd {

// rootCommand builds the whole tree and its global options over settings.
[[nodiscard]] std::unique_ptr<Command> rootCommand(Settings& settings);

// walkCommands applies action to command and then, depth first, to every command beneath.
void walkCommands(Command& command, const std::function<void(Command&)>& action);

[[nodiscard]] std::unique_ptr<Command> tcpCommand(Settings& settings);
[[nodiscard]] std::unique_ptr<Command> httpCommand(Settings& settings);
[[nodiscard]] std::unique_ptr<Command> startCommand(Settings& settings);
[[nodiscard]] std::unique_ptr<Command> versionCommand();
[[nodiscard]] std::unique_ptr<Command> completionCommand(const Command& root);
[[nodiscard]] std::unique_ptr<Command> manpageCommand(const Command& root);

// WriteStdout writes text for a command whose output is the product (a script, a page), so
// that a closed or full stdout is an error rather than a silently short file.
core::Status WriteStdout(const std::string& text);
[[nodiscard]] std::unique_ptr<Command> configCommand(Settings& settings);
[[nodiscard]] std::unique_ptr<Command> domainCommand(Settings& settings);

}  // namespace lumo::cmd
