/*
 * Runs a private sshd child process for tests and reports trouble as text instead of throwing.
 * Start() first checks SkipReason(), then lets PrepareOnce() create the host keys and the account,
 * and only then writes a config, launches the daemon and polls its port. The key directory and the
 * password are shared by all peers in the process, while each SshdPeer has its own directory, port
 * and child. Later calls such as Log() rely on the directory that Start() filled in.
 */
#include "ssh/sshd_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace lumo::ssh::testing {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// Filled by PrepareOnce() and read when Start() writes the HostKey lines, so that order must hold.
std::string& KeyDir() {
  static std::string dir;
  return dir;
}

// mkdtemp() overwrites the X characters in place, hence the writable array. Failure comes back as
// an empty string.
std::string MakeTempDir() {
  char tmpl[] = "/tmp/lumo-sshd-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// Readiness probe: the kernel completes the connect only once something listens on the port. The
// connection is closed without sending a byte.
bool CanConnect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Host keys and the user's password are made once per test process.
std::optional<std::string> PrepareOnce() {
  // The static initialiser runs the lambda once, even with concurrent callers. An error is kept
  // too, so a failed setup is reported again by every later Start() and not retried.
  static std::optional<std::string> result = []() -> std::optional<std::string> {
    KeyDir() = MakeTempDir();
    if (KeyDir().empty()) return "cannot make a temporary directory";
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
      std::string cmd = "ssh-keygen -q -t " + std::string(type) + " -N '' -f " + KeyDir() + "/host_" + type +
                        " >/dev/null 2>&1";
      if (RunShell(cmd) != 0) return "ssh-keygen failed";
    }
    // An account left by an earlier run makes `id` succeed and skips useradd; the next command
    // sets its password either way.
    if (RunShell("id lumo >/dev/null 2>&1 || useradd -m -s /bin/bash lumo") != 0) return "useradd failed";
    if (RunShell("echo 'lumo:" + SshdPeer::Password() + "' | chpasswd") != 0) return "chpasswd failed";
    mkdir("/run/sshd", 0755);
    return std::nullopt;
  }();
  return result;
}

}  // namespace

// std::system() returns a wait status, which is decoded here: a command ending in `exit 3` gives
// 3, one killed by a signal gives -1. Comparing with 0 therefore covers both kinds of failure.
int RunShell(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed struct, which makes the kernel pick a free one;
  // getsockname() then reads the choice back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::optional<std::string> SshdPeer::SkipReason() {
  if (geteuid() != 0) return "needs root: sshd checks passwords against /etc/shadow and the test sets one";
  if (access(kSshd, X_OK) != 0) return "no /usr/sbin/sshd (install openssh-server)";
  return std::nullopt;
}

const std::string& SshdPeer::User() {
  static const std::string user = "lumo";
  return user;
}

// One random password per machine, kept in a root-only file, so that test processes running at
// the same time (both build trees, other suites) agree on it instead of resetting each other's.
const std::string& SshdPeer::Password() {
  static const std::string password = [] {
    const char* path = "/var/tmp/lumo-test-user-password";
    std::random_device rd;
    std::ostringstream fresh;
    fresh << "pw-" << std::hex << rd() << rd() << rd();
    // O_EXCL lets a single process create the file and store its password. The others get -1 and
    // read the stored line below.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      std::string text = fresh.str();
      bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      close(fd);
      if (ok) return text;
    }
    std::ifstream in(path);
    std::string stored;
    std::getline(in, stored);
    return stored.empty() ? fresh.str() : stored;
  }();
  return password;
}

// The daemon is stopped before its config and log are deleted. dir_ is still empty if Start() gave
// up early, and then there is nothing to remove.
SshdPeer::~SshdPeer() {
  Stop();
  if (!dir_.empty()) RunShell("rm -rf '" + dir_ + "'");
}

std::optional<std::string> SshdPeer::Start(const std::vector<std::string>& extraConfig) {
  if (auto skip = SkipReason()) return skip;
  if (auto err = PrepareOnce()) return err;
  dir_ = MakeTempDir();
  port_ = FreePort();
  // Options given first win in sshd_config, so the test's lines come before the defaults.
  std::ofstream cfg(dir_ + "/sshd_config");
  for (const auto& line : extraConfig) cfg << line << "\n";
  cfg << "ListenAddress 127.0.0.1:" << port_ << "\n"
      << "HostKey " << KeyDir() << "/host_ed25519\n"
      << "HostKey " << KeyDir() << "/host_ecdsa\n"
      << "HostKey " << KeyDir() << "/host_rsa\n"
      << "PidFile " << dir_ << "/sshd.pid\n"
      << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
      << "UsePAM no\nAllowTcpForwarding yes\nStrictModes no\nLogLevel DEBUG1\n"
      << "MaxStartups 200\nMaxSessions 100\n";
  // Flushes the buffered lines to disk before the child process opens the file.
  cfg.close();
  // sshd and its session children must not hold the test's stdout open.
  if (auto err = process_.Start({kSshd, "-D", "-e", "-f", dir_ + "/sshd_config"},
                                lumo::testing::ChildProcess::Output::kNull, dir_ + "/sshd.log")) {
    return err;
  }
  // Polls about every 20 ms for at most 30 s. The steady clock keeps the limit independent of
  // system time changes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(port_)) return std::nullopt;
    // Ends the wait early when sshd has quit, for example over a bad line in `extraConfig`, and
    // passes on its log.
    if (process_.Exited()) return "sshd exited at start:\n" + Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "sshd did not start listening:\n" + Log();
}

void SshdPeer::Stop() { process_.Stop(); }

// Holds what sshd wrote to stderr, where -e sends its messages. A file that cannot be opened gives
// an empty string.
std::string SshdPeer::Log() const {
  std::ifstream f(dir_ + "/sshd.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace lumo::ssh::testing
