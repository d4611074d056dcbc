/*
 * Reads environment settings first, then builds and executes the command tree.
 */
#include "cmd/commands.h"

int main(int argc, char** argv) {
  using namespace lumo::cmd;
  Settings& settings = ProcessSettings();
  LoadEnvironmentSettings(settings);
  auto root = rootCommand(settings);
  return Execute(*root, argc, argv);
}
