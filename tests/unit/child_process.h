// A peer process of a test (a Python service, sshd): started with none of the test's
// descriptors, its output read against a deadline, and ended with SIGTERM and then SIGKILL,
// so that no test can wait on it for ever.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace lumo::testing {

class ChildProcess {
 public:
  // Where the child's standard output goes; its standard error goes to the file named at
  // Start, or stays the test's own.
  enum class Output { kPipe, kNull };

  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Empty on success, else why it could not start.
  std::optional<std::string> Start(const std::vector<std::string>& argv, Output out = Output::kPipe,
                                   const std::string& stderrPath = {}) {
    Stop();
    int fds[2] = {-1, -1};
    if (out == Output::kPipe && pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out == Output::kPipe) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!stderrPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // A copy of a test's socket in the child would keep a connection the test closed open
    // to its peer.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out == Output::kPipe) close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      if (out == Output::kPipe) close(fds[0]);
      return "could not start " + argv.front();
    }
    out_ = fds[0];
    return std::nullopt;
  }

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // The next line of the child's output; nothing at its end or past the deadline.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto nl = buffered_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True once the child has ended (and is reaped).
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // Asks the child to end; one that has not gone after `grace` is killed.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);  // a test may have stopped it
      kill(pid_, SIGTERM);
      // The process's descriptor turns readable when it ends: a wait for that event itself.
      // (glibc 2.36 declares pidfd_open without C linkage, hence the raw call.)
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(grace.count()));
        close(pidfd);
      }
      if (!Exited()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
    buffered_.clear();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace lumo::testing
