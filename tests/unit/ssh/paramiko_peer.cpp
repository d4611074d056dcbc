#include "ssh/paramiko_peer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace lumo::ssh::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string ScriptPath() { return std::string(LUMO_TEST_SOURCE_DIR) + "/paramiko_server.py"; }

}  // namespace

std::optional<std::string> ParamikoPeer::SkipReason() {
  if (std::system("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1") != 0)
    return "paramiko is not installed for /usr/bin/python3 (python3-paramiko)";
  return std::nullopt;
}

ParamikoPeer::~ParamikoPeer() { Stop(); }

std::optional<std::string> ParamikoPeer::Start(const std::string& password, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::vector<std::string> argv = {kPython, ScriptPath(), "--password", password};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(kPython, cargv.data());
    _exit(127);
  }
  close(fds[1]);
  out_ = fds[0];
  auto line = ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  if (!line || line->find("\"port\": ") == std::string::npos) return "paramiko server did not start";
  port_ = static_cast<std::uint16_t>(std::atoi(line->c_str() + line->find(": ") + 2));
  return std::nullopt;
}

std::optional<std::string> ParamikoPeer::ReadLine(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ParamikoPeer::WaitEvent(const std::string& event, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string prefix = event + ": ";
  while (auto line = ReadLine(deadline))
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  return std::nullopt;
}

void ParamikoPeer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

}  // namespace lumo::ssh::testing
