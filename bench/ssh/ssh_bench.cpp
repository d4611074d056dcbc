// Remote-forward benchmark: our client (lumo_forward) against the OpenSSH client (`ssh -N -R`,
// and `ssh -tt -R` holding a terminal session, which makes sshd set TCP_NODELAY), side by side
// through one OpenSSH sshd on loopback with the same cipher. Measures throughput of 1 GiB each
// way, the client's CPU seconds per GiB, 64-byte round trips per second on one connection and
// new connections per second through the forward, and prints ratios. The three clients take
// turns for SSH_BENCH_ROUNDS rounds (default 3) and each figure is the median of its rounds.
// Needs root (it sets the password of the local user "lumo", as the interop tests do).
// Usage: ssh_bench LUMO_FORWARD_BINARY [CIPHER] [GIB]
#include <utility>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "contender.h"
#include "forward_service.h"
#include "measure.h"
#include "openssh_node.h"

using namespace lumo::bench;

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
  std::vector<Figures> f[3];
  Contender* all[3] = {&lumo, &plain, &tty};
  for (int round = 0; round < rounds; ++round) {
    // Our client and `ssh -N` swap places every other round, so that a machine speeding up or
    // slowing down within a run favours neither.
    const int order[2][3] = {{0, 1, 2}, {1, 0, 2}};
    for (const int i : order[round % 2]) {
      if (!Launch(*all[i])) return 1;
      try {
        f[i].push_back(Measure(io, *all[i], {.bytes = i < 2 ? bytes : 0}));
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
  return 0;
}
