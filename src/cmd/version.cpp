/*
 * Builds the `version` subcommand, whose handler ignores its arguments, prints one line to
 * standard output and reports success.
 */
#include <iostream>

#include "build/version.h"
#include "cmd/commands.h"

namespace lumo::cmd {

std::unique_ptr<Command> versionCommand() {
  auto command = std::make_unique<Command>("version", "Print the version string");
  command->run = [](const Args&) -> core::Status {
    std::cout << "lumo version " << build::Version << "\n";
    return {};
  };
  return command;
}

}  // namespace lumo::cmd
