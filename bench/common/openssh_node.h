// OpenSSH on both sides of a forward benchmark: an sshd on loopback that offers only one
// cipher (so every client must use it), and the OpenSSH client commands that hold a remote
// forward through it. Our clients log in as SshdPeer's user with its password; the OpenSSH
// client with a key made for this run. Needs root, like SshdPeer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "contender.h"
#include "ssh/sshd_peer.h"

namespace lumo::bench {

class OpenSshNode {
 public:
  OpenSshNode() = default;
  ~OpenSshNode();
  OpenSshNode(const OpenSshNode&) = delete;
  OpenSshNode& operator=(const OpenSshNode&) = delete;

  // An error text on failure.
  std::optional<std::string> Start(const std::string& cipher);
  [[nodiscard]] std::uint16_t Port() const { return sshd_.Port(); }
  [[nodiscard]] pid_t Pid() const { return sshd_.Pid(); }

  // `ssh -N -R 0:127.0.0.1:target` ("-N") and `ssh -tt -R ... sleep 3600` ("-tt"): a terminal
  // session makes sshd set TCP_NODELAY on the forwarded connections.
  [[nodiscard]] Contender OpenSshForward(const std::string& mode, std::uint16_t target) const;

 private:
  ssh::testing::SshdPeer sshd_;
  std::string dir_;
  std::string cipher_;
};

}  // namespace lumo::bench
