/*
 * Starts benchmark processes with fork and exec, waits for their forwarded port, and reads their
 * CPU time, memory and sockets from /proc. Launch passes the output read so far to the contender's
 * findPort until it yields a port, then leaves the pipe to a detached thread; Stop ends the child
 * and reaps it. The pid field ties the two together: once a child is reaped it is -1, which makes
 * Stop a no-op. The measuring functions share two helpers, one that splits a stat line and one
 * that follows parent links down from a process.
 */
#include "contender.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumo::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The fields of /proc/PID/stat after "pid (comm)", which may hold spaces.
std::vector<std::string> StatFields(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold ')', so the last one ends it: "12 (a) b) S 1" gives "S", "1". A
  // process that is gone reads as an empty string and yields no fields.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<double> CpuSecondsIfRunning(pid_t pid) {
  const auto fields = StatFields(pid);
  // Counted from the state (field 3): utime is field 14, stime 15.
  if (fields.size() < 13) return std::nullopt;
  // Index 0 is field 3, hence 11 and 12 for fields 14 and 15. Both are clock ticks: 250 + 50 at
  // 100 ticks a second is 3.0 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes over fd. The thread closes it at end of file, which comes once no process holds the write
// end, so a grandchild that inherited it also keeps the thread going.
void DrainInBackground(int fd) {
  std::thread([fd] {
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }).detach();
}

// Reads the parent of each process in one pass, then walks down from root, which is not in the
// result. The pass is no atomic snapshot: a process that starts or exits meanwhile may be missed.
std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      // Names that are no number, such as "self", give 0 and are skipped.
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const auto fields = StatFields(pid);
      if (fields.size() > 1) children.emplace(std::atoi(fields[1].c_str()), pid);  // field 4: ppid
    }
    closedir(proc);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return found;
}

std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* fds = opendir(dir.c_str())) {
    while (dirent* e = readdir(fds)) {
      char target[64];
      // readlink adds no terminating zero, so the length counts. It fails for "." and ".." and for
      // a descriptor closed meanwhile; those are skipped.
      const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(n));
      // "socket:[12345]" has 14 characters: 8 before the number and one after it, which leaves 5,
      // "12345".
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    closedir(fds);
  }
  return inodes;
}

}  // namespace

std::optional<std::uint16_t> AllocatedPort(const std::string& output) {
  const auto pos = output.find("Allocated port ");
  // The number must be followed by a space or newline, as a read may end inside it: "Allocated
  // port 43" could still become 43210. 15 is the length of the searched text.
  if (pos == std::string::npos || output.find_first_of(" \n", pos + 15) == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::atoi(output.c_str() + pos + 15));
}

bool Launch(Contender& c) {
  // BENCH_PROFILE_WRAP: words put before the command line (valgrind, say) of every contender,
  // or of the one named in BENCH_PROFILE_ONLY.
  const char* wrap = std::getenv("BENCH_PROFILE_WRAP");
  const char* only = std::getenv("BENCH_PROFILE_ONLY");
  std::vector<std::string> command;
  if (wrap && *wrap && (!only || !*only || c.name == only)) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) command.push_back(w);
  }
  command.insert(command.end(), c.argv.begin(), c.argv.end());
  int fds[2];
  if (pipe(fds) != 0) return false;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], c.watchedFd);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(fds[0]);
    // The 1 lets these values replace inherited ones.
    for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    // The pointers lead into command, which must stay unchanged until execvp.
    for (auto& a : command) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp failed. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // With the parent's own write end open, read would never report end of file.
  close(fds[1]);
  std::string seen;
  const auto deadline = Clock::now() + kStartTimeout;
  bool watching = true;
  while (Clock::now() < deadline) {
    // Asked on each pass, even without new output, since a findPort may also depend on state
    // outside the text, such as sockets in /proc.
    if (auto port = c.findPort(seen)) {
      c.port = *port;
      DrainInBackground(fds[0]);
      return true;
    }
    if (watching) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      // End of output is no proof of exit, so from here on the loop polls waitpid until the child
      // ends or the deadline passes.
      if (n <= 0) watching = false;
      else seen.append(buf, static_cast<std::size_t>(n));
    } else {
      int status = 0;
      if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
        // The child is reaped and its pid may be reused, so Stop must not signal it.
        c.pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  close(fds[0]);
  std::fprintf(stderr, "%s did not start: %s\n", c.name.c_str(), seen.c_str());
  Stop(c);
  return false;
}

void Stop(Contender& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGTERM);
  const auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  // 0 means still running; the child's pid or an error ends the loop.
  while (waitpid(c.pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      std::fprintf(stderr, "%s did not stop on SIGTERM; killed\n", c.name.c_str());
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  c.pid = -1;
}

double CpuSeconds(pid_t pid) {
  const auto seconds = CpuSecondsIfRunning(pid);
  if (!seconds) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
  return *seconds;
}

std::map<pid_t, double> DescendantCpuSeconds(pid_t pid) {
  std::map<pid_t, double> cpu;
  for (pid_t d : Descendants(pid)) {
    if (const auto seconds = CpuSecondsIfRunning(d)) cpu[d] = *seconds;
  }
  return cpu;
}

double DescendantCpuSecondsSince(const std::map<pid_t, double>& before, pid_t pid) {
  double used = 0;
  for (const auto& [d, seconds] : DescendantCpuSeconds(pid)) {
    // Processes started since are left out, as are those that ended. With {10: 1.0, 11: 2.0}
    // before and {10: 1.5, 12: 0.7} now, the result is 0.5.
    if (const auto it = before.find(d); it != before.end()) used += seconds - it->second;
  }
  return used;
}

Memory ReadMemory(pid_t pid) {
  Memory m;
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:	    1234 kB"
    const double kib = std::atof(line.c_str() + std::min(line.size(), std::size_t{6}));
    // Both labels have 6 characters, so they share the number parsed from offset 6; the longer
    // "RssFile:" parses its own from offset 8.
    if (line.starts_with("VmRSS:")) m.rssMiB = kib / 1024;
    if (line.starts_with("VmHWM:")) m.hwmMiB = kib / 1024;
    if (line.starts_with("RssFile:")) m.fileRssMiB = std::atof(line.c_str() + 8) / 1024;
  }
  std::istringstream rollup(ReadAll("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) m.pssMiB = std::atof(line.c_str() + 4) / 1024;
  }
  return m;
}

std::vector<std::uint16_t> DescendantListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  for (pid_t d : Descendants(pid)) inodes.merge(SocketInodes(d));
  std::vector<std::uint16_t> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadAll(table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream row(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080. A port
      // present in both tables is listed twice.
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Children inherit the limit at fork, so this has to run before Launch to affect them.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace lumo::bench
