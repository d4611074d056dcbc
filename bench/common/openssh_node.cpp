/*
 * Start makes a directory under /tmp, generates a client key in it and runs an sshd that accepts
 * that key and one cipher. OpenSshForward builds the matching ssh command from the directory,
 * cipher and port that Start leaves behind, so Start has to succeed first.
 */
#include "openssh_node.h"

#include <sys/stat.h>

#include <cstdlib>

namespace lumo::bench {

using ssh::testing::RunShell;

OpenSshNode::~OpenSshNode() {
  // sshd stops before the directory goes, because its AuthorizedKeysFile lies there.
  sshd_.Stop();
  if (!dir_.empty()) RunShell("rm -rf '" + dir_ + "'");
}

std::optional<std::string> OpenSshNode::Start(const std::string& cipher) {
  if (auto why = ssh::testing::SshdPeer::SkipReason()) return why;
  cipher_ = cipher;
  char tmpl[] = "/tmp/lumo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return "cannot make a temporary directory";
  // Set before the steps that can still fail, so the destructor removes the directory after those
  // failures too.
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);  // sshd reads authorized_keys as the user
  if (RunShell("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/client_key && cp " + dir_ + "/client_key.pub " +
               dir_ + "/authorized_keys && chmod 644 " + dir_ + "/authorized_keys") != 0) {
    return "ssh-keygen failed";
  }
  // Forwarded channels are not sessions, so MaxSessions does not cap idle forwarded connections.
  return sshd_.Start({"Ciphers " + cipher, "PubkeyAuthentication yes", "AuthorizedKeysFile " + dir_ + "/authorized_keys",
                      "LogLevel ERROR"});
}

Contender OpenSshNode::OpenSshForward(const std::string& mode, std::uint16_t target) const {
  Contender c{"ssh " + mode + " -R",
              {"ssh", "-F", "/dev/null", "-i", dir_ + "/client_key", "-o", "StrictHostKeyChecking=no", "-o",
               "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-c", cipher_,
               "-p", std::to_string(Port()), mode, "-R", "0:127.0.0.1:" + std::to_string(target), "lumo@127.0.0.1"}};
  // With no -N, ssh needs a remote command that keeps the session open.
  if (mode == "-tt") c.argv.push_back("sleep 3600");
  return c;
}

}  // namespace lumo::bench
