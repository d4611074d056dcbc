// Remote-forward benchmark: our client (lumo_forward) against the OpenSSH client (`ssh -N -R`,
// and `ssh -tt -R` holding a terminal session, which makes sshd set TCP_NODELAY), side by side
// through one OpenSSH sshd on loopback with the same cipher. Measures throughput of 1 GiB each
// way, the client's CPU seconds per GiB, 64-byte round trips per second on one connection and
// new connections per second through the forward, and prints ratios. The three clients take
// turns for SSH_BENCH_ROUNDS rounds (default 3) and each figure is the median of its rounds.
// Needs root (it sets the password of the local user "lumo", as the interop tests do).
// With SSH_BENCH_PIN=1 each client runs alone on one CPU and everything else (sshd, the local
// service and its visitors) on another: the client's CPU per GiB is then measured without
// other processes preempting it and cooling its caches, at the price of a pipeline whose pace
// the other CPU sets.
// Usage: ssh_bench LUMO_FORWARD_BINARY [CIPHER] [GIB]
#include <utility>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "contender.h"
#include "forward_service.h"
#include "measure.h"
#include "openssh_node.h"

using namespace lumo::bench;

namespace {

// The first two CPUs this process may use, or nothing on a machine with fewer.
std::optional<std::pair<int, int>> TwoCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  if (cpus.size() < 2) return std::nullopt;
  return std::pair{cpus[0], cpus[1]};
}

bool PinTo(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Every thread of the process: the affinity call moves one thread.
  std::error_code ec;
  bool ok = true;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ok = sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof set, &set) == 0 && ok;
  return ok && !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ssh_bench LUMO_FORWARD_BINARY [CIPHER] [GIB]\n");
    return 2;
  }
  std::string ours = argv[1];
  std::string cipher = argc > 2 ? argv[2] : "aes128-gcm@openssh.com";
  double gibs = argc > 3 ? std::atof(argv[3]) : 1.0;
  auto bytes = static_cast<std::uint64_t>(gibs * (1u << 30));
  if (auto why = lumo::ssh::testing::SshdPeer::SkipReason()) {
    std::fprintf(stderr, "ssh_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  const char* pinText = std::getenv("SSH_BENCH_PIN");
  std::optional<std::pair<int, int>> pin;
  if (pinText && std::atoi(pinText) != 0) {
    pin = TwoCpus();
    // Set before sshd starts, so that it and every process started later inherit it.
    if (!pin || !PinTo(getpid(), pin->first)) {
      std::fprintf(stderr, "ssh_bench: SSH_BENCH_PIN needs two CPUs this process may use\n");
      return 1;
    }
  }
  OpenSshNode node;
  if (auto err = node.Start(cipher)) {
    std::fprintf(stderr, "sshd: %s\n", err->c_str());
    return 1;
  }
  setenv("LUMO_BENCH_PASSWORD", lumo::ssh::testing::SshdPeer::Password().c_str(), 1);

  boost::asio::io_context io(1);
  LocalService service(io);
  Contender lumo{"lumo", {ours, std::to_string(node.Port()), std::to_string(service.Port()), cipher}};
  Contender plain = node.OpenSshForward("-N", service.Port());
  Contender tty = node.OpenSshForward("-tt", service.Port());

  const char* roundsText = std::getenv("SSH_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 3);
  std::printf("SSH remote forward through OpenSSH sshd on loopback, cipher %s, %.2f GiB each way, "
              "median of %d rounds\n",
              cipher.c_str(), gibs, rounds);
  if (pin) std::printf("each client alone on CPU %d, sshd and the local service on CPU %d\n", pin->second, pin->first);
  std::vector<Figures> f[3];
  Contender* all[3] = {&lumo, &plain, &tty};
  for (int round = 0; round < rounds; ++round) {
    // Our client and `ssh -N` swap places every other round, so that a machine speeding up or
    // slowing down within a run favours neither.
    const int order[2][3] = {{0, 1, 2}, {1, 0, 2}};
    for (const int i : order[round % 2]) {
      if (!Launch(*all[i])) return 1;
      if (pin && !PinTo(all[i]->pid, pin->second)) {
        std::fprintf(stderr, "%s: could not pin to CPU %d\n", all[i]->name.c_str(), pin->second);
        Stop(*all[i]);
        return 1;
      }
      try {
        f[i].push_back(Measure(io, *all[i], {.bytes = i < 2 ? bytes : 0, .server = node.Pid()}));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", all[i]->name.c_str(), e.what());
        Stop(*all[i]);
        return 1;
      }
      Stop(*all[i]);
    }
  }
  PrintHeader("lumo", "openssh");
  PrintTrafficRows(Median(f[0]), Median(f[1]), Median(f[2]));
  PrintPairedRows(f[0], f[1]);
  return 0;
}
