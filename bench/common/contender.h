// A process taking part in a benchmark (a client holding a remote forward, or a helper such as
// the development service), and what /proc tells about it. Launch() starts it and waits until
// the process has said enough on its watched output to know its forwarded port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumo::bench {

// The port in the "Allocated port N" line that `ssh -R 0:...` prints.
[[nodiscard]] std::optional<std::uint16_t> AllocatedPort(const std::string& output);

struct Contender {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;  // set in the child on top of ours
  int watchedFd = 2;                                     // the child's output that Launch reads
  // Given the watched output so far, the forwarded port once known; asked again until it is.
  std::function<std::optional<std::uint16_t>(const std::string& output)> findPort = AllocatedPort;
  pid_t pid = -1;
  std::uint16_t port = 0;
};

// Starts c and fills c.port; false (with what it printed on stderr) when it did not get there
// within 20 s. The watched output is drained afterwards, so the child never blocks on it.
bool Launch(Contender& c);
// SIGTERM, and SIGKILL if it has not ended 10 s later.
void Stop(Contender& c);

[[nodiscard]] double CpuSeconds(pid_t pid);  // utime + stime, all threads
// CPU seconds of each process below pid (sshd's per-connection processes, say), and what those
// of them still running used since.
[[nodiscard]] std::map<pid_t, double> DescendantCpuSeconds(pid_t pid);
[[nodiscard]] double DescendantCpuSecondsSince(const std::map<pid_t, double>& before, pid_t pid);

struct Memory {
  double rssMiB = 0;      // VmRSS
  double hwmMiB = 0;      // VmHWM: the peak of VmRSS so far
  double fileRssMiB = 0;  // RssFile: the resident part of mapped files (program, libraries)
  double pssMiB = 0;      // Pss: resident pages, each shared one divided among its sharers
};
[[nodiscard]] Memory ReadMemory(pid_t pid);

// The TCP ports listened on by the descendants of pid (not by pid itself), e.g. the forwards
// that sshd's session children hold.
[[nodiscard]] std::vector<std::uint16_t> DescendantListeningPorts(pid_t pid);

// Lifts the soft limit on open files to the hard one, for this process and its children.
void RaiseOpenFileLimit();

}  // namespace lumo::bench
