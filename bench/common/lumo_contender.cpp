/*
 * Builds the Contender descriptions that Launch runs: the command line, the environment and a
 * findPort that decides when the process is ready. For the client, a log line opens the gate and
 * sshd's listening sockets give the port; for the development service the port is known beforehand
 * and its first full line merely signals readiness.
 */
#include "lumo_contender.h"

#include <cstdlib>

#include "ssh/sshd_peer.h"

extern char** environ;

namespace lumo::bench {

void ClearClientEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("LUMO_") || entry.starts_with("XDG_")) names.push_back(entry.substr(0, entry.find('=')));
  }
  // Done after the walk, because unsetenv changes the environ array being walked.
  for (const auto& name : names) unsetenv(name.c_str());
}

Contender Lumo(const LumoSetup& setup, const std::string& command, std::uint16_t target,
               const std::vector<std::string>& args, std::set<std::uint16_t> taken) {
  Contender c{"lumo " + command,
              {setup.binary, command, std::to_string(target), "--no-colors", "--config", setup.home + "/lumo.yml"}};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = {{"HOME", setup.home},
           {"XDG_CONFIG_HOME", setup.home + "/.config"},
           {"LUMO_ADDR", "http://127.0.0.1:" + std::to_string(setup.apiPort)},
           {"LUMO_TOKEN", setup.token}};
  // pid and ports are captured by value, so the callback does not depend on setup after this
  // function returns.
  c.findPort = [sshdPid = setup.sshdPid, taken = std::move(taken)](
                   const std::string& output) -> std::optional<std::uint16_t> {
    if (output.find("msg=\"Forwarding ") == std::string::npos) return std::nullopt;
    std::vector<std::uint16_t> ports;
    for (const auto port : DescendantListeningPorts(sshdPid)) {
      if (!taken.contains(port)) ports.push_back(port);
    }
    // No port yet is also undecided; Launch asks again until exactly one is left or its time runs
    // out.
    if (ports.size() != 1) return std::nullopt;  // a previous client's forward not yet gone
    return ports.front();
  };
  return c;
}

Contender DevService(const std::string& dir, std::uint16_t apiPort, const std::string& token,
                     std::uint16_t sshdPort) {
  Contender c{"devservice",
              {"/usr/bin/python3", dir, "--api-port", std::to_string(apiPort), "--token", token, "--node-address",
               "127.0.0.1:" + std::to_string(sshdPort), "--node-password", ssh::testing::SshdPeer::Password()}};
  c.watchedFd = 1;  // it prints its addresses as one line once it serves
  c.findPort = [apiPort](const std::string& output) -> std::optional<std::uint16_t> {
    if (output.find('\n') == std::string::npos) return std::nullopt;
    return apiPort;
  };
  return c;
}

}  // namespace lumo::bench
