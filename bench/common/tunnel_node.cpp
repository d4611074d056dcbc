/*
 * Brings up an sshd, then a development service that is told the sshd's port, and keeps in setup_
 * what the clients are launched with. sshd has to come first, as its port and pid go into the
 * later steps.
 */
#include "tunnel_node.h"

#include <unistd.h>

#include <cstdlib>

#include "ssh/sshd_peer.h"

namespace lumo::bench {

using ssh::testing::FreePort;
using ssh::testing::RunShell;

TunnelNode::~TunnelNode() {
  // Runs before sshd_ is destroyed, so the service ends first.
  if (service_.pid > 0) Stop(service_);
  if (!setup_.home.empty()) RunShell("rm -rf '" + setup_.home + "'");
}

std::optional<std::string> TunnelNode::Start(const std::string& lumoBinary, const std::string& devserviceDir,
                                             const std::string& cipher) {
  if (auto err = sshd_.Start(cipher)) return "sshd: " + *err;
  char tmpl[] = "/tmp/lumo-bench-home-XXXXXX";
  if (!mkdtemp(tmpl)) return "cannot make a temporary directory";
  setup_ = {lumoBinary, tmpl, FreePort(), "bench-token-" + std::to_string(getpid()), sshd_.Pid()};
  service_ = DevService(devserviceDir, setup_.apiPort, setup_.token, sshd_.Port());
  if (!Launch(service_)) return "the development service did not start";
  return std::nullopt;
}

}  // namespace lumo::bench
