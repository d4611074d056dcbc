// The real `lumo` command as a forward benchmark's contender, and the development service that
// sends it to an OpenSSH sshd as its tunnel node (the service's connect reply names the node).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "contender.h"

namespace lumo::bench {

// The client must see only the settings a benchmark gives it: drops LUMO_* and XDG_* from our
// environment, which the contenders inherit.
void ClearClientEnvironment();

struct LumoSetup {
  std::string binary;
  std::string home;  // HOME and config folder of this run
  std::uint16_t apiPort = 0;
  std::string token;
  pid_t sshdPid = 0;
};

// `lumo COMMAND TARGET [args]` ("tcp" or "http"). sshd answers no "server-info", so the client
// logs an empty public URL; the port is the one listening socket that sshd's session children
// hold, apart from the taken ones of other clients still running, once it has logged
// "Forwarding".
[[nodiscard]] Contender Lumo(const LumoSetup& setup, const std::string& command, std::uint16_t target,
                             const std::vector<std::string>& args = {}, std::set<std::uint16_t> taken = {});

[[nodiscard]] Contender DevService(const std::string& dir, std::uint16_t apiPort, const std::string& token,
                                   std::uint16_t sshdPort);

}  // namespace lumo::bench
