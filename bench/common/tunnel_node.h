// What every benchmark of the lumo command stands on: the development service, whose connect
// reply sends the client to an OpenSSH sshd as its tunnel node, and a home folder for the
// clients. All of it ends with the object, on every way out of a benchmark.
#pragma once

#include <optional>
#include <string>

#include "contender.h"
#include "lumo_contender.h"
#include "openssh_node.h"

namespace lumo::bench {

class TunnelNode {
 public:
  TunnelNode() = default;
  ~TunnelNode();
  TunnelNode(const TunnelNode&) = delete;
  TunnelNode& operator=(const TunnelNode&) = delete;

  // sshd offering only `cipher`, then the service from `devserviceDir`; an error text on failure.
  std::optional<std::string> Start(const std::string& lumoBinary, const std::string& devserviceDir,
                                   const std::string& cipher);
  [[nodiscard]] const LumoSetup& Setup() const { return setup_; }
  [[nodiscard]] const OpenSshNode& Sshd() const { return sshd_; }

 private:
  OpenSshNode sshd_;
  Contender service_;
  LumoSetup setup_;
};

}  // namespace lumo::bench
