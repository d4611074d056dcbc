/*
 * Implements the command that picks a shell, renders its completion script from the command tree
 * and writes it to standard output, passing on a write failure as its error.
 */
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/completion_script.h"

namespace lumo::cmd {

std::unique_ptr<Command> completionCommand(const Command& root) {
  auto command = std::make_unique<Command>("completion SHELL",
                                           "Output shell completion code for the specified shell (bash or zsh)");
  command->validArgs = {"bash", "zsh"};
  command->example = "  source <(lumo completion bash)\n  source <(lumo completion zsh)";
  // Rendering waits until the command runs, so the script covers commands added to root after this
  // call.
  command->run = [&root](const Args& args) -> core::Status {
    const std::string shell = args.empty() ? "bash" : args.front();
    std::string script;
    if (shell == "bash") {
      script = BashCompletion(root);
    } else if (shell == "zsh") {
      script = ZshCompletion(root);
    } else {
      return {};
    }
    return WriteStdout(script);
  };
  return command;
}

core::Status WriteStdout(const std::string& text) {
  // Flushing makes a failed write show in the stream state before the test below.
  std::cout << text << std::flush;
  if (!std::cout) return core::Fail(fmt::format("write /dev/stdout: {}", std::strerror(errno)));
  return {};
}

}  // namespace lumo::cmd
