#include "build/version.h"
#include "cmd/commands.h"
#include "cmd/manpage.h"

namespace lumo::cmd {

// Hidden: the build runs it to write the installed manual page.
std::unique_ptr<Command> manpageCommand(const Command& root) {
  auto command = std::make_unique<Command>("manpage", "Output the manual page lumo(1) in roff");
  command->hidden = true;
  command->run = [&root](const Args&) -> core::Status { return WriteStdout(ManPage(root, build::Version)); };
  return command;
}

}  // namespace lumo::cmd
