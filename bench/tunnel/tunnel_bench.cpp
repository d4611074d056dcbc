// End-to-end benchmark of `lumo tcp`: the real command, pointed by the development service's
// connect reply at an OpenSSH sshd as its tunnel node, against `ssh -N -R` and `ssh -tt -R`
// through the same sshd, which offers only the one cipher, and beside the SSH benchmark's
// forwarding harness (HARNESS, lumo_forward: the same SSH client with a bare splice), which
// tells the command's own costs from the SSH client's. Measures through the public
// (remote-forwarded) port: throughput each way, the client's CPU seconds per GiB, 64-byte round
// trips and new connections per second, and the client's memory with IDLE forwarded
// connections open and idle, then with as many idle after a burst of 512 KiB each way; and the
// memory of an idle `lumo http` through the same node. The clients take turns for
// TUNNEL_BENCH_ROUNDS rounds (default 3; memory in the first only), and each figure is the median of its rounds, followed by the median of the per-round ratios.
// Needs root, like the sshd interop tests.
// Usage: tunnel_bench LUMO_BINARY DEVSERVICE_DIR [CIPHER] [GIB] [IDLE] [HARNESS]
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "contender.h"
#include "forward_service.h"
#include "lumo_contender.h"
#include "measure.h"
#include "openssh_node.h"
#include "tunnel_node.h"

using namespace lumo::bench;
using lumo::ssh::testing::SshdPeer;

namespace {
// Each way per connection before it falls silent: beyond a copy buffer's growth (32 KiB, then
// 256 KiB), so that a client that kept its bulk buffers for silent connections shows it.
constexpr std::uint64_t kBurstBytes = 512 * 1024;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tunnel_bench LUMO_BINARY DEVSERVICE_DIR [CIPHER] [GIB] [IDLE] [HARNESS]\n");
    return 2;
  }
  const std::string cipher = argc > 3 ? argv[3] : "aes128-gcm@openssh.com";
  const double gibs = argc > 4 ? std::atof(argv[4]) : 1.0;
  const int idle = argc > 5 ? std::atoi(argv[5]) : 1000;
  const std::string harness = argc > 6 ? argv[6] : "";
  const char* roundsText = std::getenv("TUNNEL_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 3);
  const auto bytes = static_cast<std::uint64_t>(gibs * (1u << 30));
  if (auto why = SshdPeer::SkipReason()) {
    std::fprintf(stderr, "tunnel_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  // Each idle connection holds a socket here twice (visitor and local service) and once in the
  // client; sshd and the clients inherit the raised limit.
  RaiseOpenFileLimit();
  ClearClientEnvironment();

  TunnelNode tunnelNode;
  if (auto err = tunnelNode.Start(argv[1], argv[2], cipher)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  const OpenSshNode& node = tunnelNode.Sshd();
  const LumoSetup& lumo = tunnelNode.Setup();

  boost::asio::io_context io(1);
  LocalService local(io);
  std::vector<Contender> all = {Lumo(lumo, "tcp", local.Port()),
                                node.OpenSshForward("-N", local.Port()), node.OpenSshForward("-tt", local.Port())};
  constexpr std::size_t kTcp = 0, kPlain = 1, kTty = 2, kHarness = 3;
  if (!harness.empty()) {
    all.push_back({"harness", {harness, std::to_string(node.Port()), std::to_string(local.Port()), cipher}});
    all.back().env = {{"LUMO_BENCH_PASSWORD", SshdPeer::Password()}};
  }
  std::printf("lumo tcp through OpenSSH sshd as the node, on loopback, cipher %s, %.2f GiB each way, %d idle "
              "connections, median of %d rounds\n",
              cipher.c_str(), gibs, idle, rounds);
  std::vector<std::vector<Figures>> f(all.size());
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    // The bulk movers take turns at going first, so that a machine speeding up or slowing down
    // within a run favours none of them; `-tt` measures only small packets.
    std::vector<std::size_t> order = {kTcp, kPlain};
    if (all.size() > kHarness) order.push_back(kHarness);
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(round % order.size()), order.end());
    order.push_back(kTty);
    for (const std::size_t i : order) {
      if (!Launch(all[i])) {
        status = 1;
        break;
      }
      try {
        // Throughput through `-tt` is that of `-N`; the terminal matters for small packets only.
        f[i].push_back(Measure(io, all[i],
                               {.bytes = i == kTty ? 0 : bytes,
                                .idleConnections = round == 0 && i != kHarness ? idle : 0,
                                .burstBytes = kBurstBytes,
                                .server = node.Pid()}));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", all[i].name.c_str(), e.what());
        status = 1;
      }
      Stop(all[i]);
      if (status != 0) break;
    }
  }
  // An idle `lumo http` (its front and inspector up, no request yet), once its forward is up.
  Memory http;
  if (status == 0) {
    Contender c = Lumo(lumo, "http", local.Port());
    if (Launch(c)) {
      http = ReadMemory(c.pid);
      Stop(c);
    } else {
      status = 1;
    }
  }
  if (status != 0) return status;

  const auto perConnectionKiB = [idle](const Figures& x) {
    return idle > 0 ? (x.idle.rssMiB - x.started.rssMiB) * 1024 / idle : 0.0;
  };
  const auto burstKiB = [idle](const Figures& x) {
    return idle > 0 ? (x.burstIdle.rssMiB - x.started.rssMiB) * 1024 / idle : 0.0;
  };
  std::vector<Figures> m;
  for (const auto& each : f) m.push_back(Median(each));
  PrintHeader("lumo tcp", "openssh");
  PrintTrafficRows(m[kTcp], m[kPlain], m[kTty]);
  PrintPairedRows(f[kTcp], f[kPlain], "lumo tcp");
  if (all.size() > kHarness) {
    PrintHeader("harness", "openssh");
    PrintTrafficRows(m[kHarness], m[kPlain], m[kTty]);
    PrintPairedRows(f[kHarness], f[kPlain], "harness");
    PrintPairedRows(f[kTcp], f[kHarness], "lumo tcp", "harness");
  }
  PrintHeader("lumo tcp", "openssh");
  PrintRow("VmRSS MiB at start (vs -N)", m[kTcp].started.rssMiB, m[kPlain].started.rssMiB, Better::Lower);
  PrintRow("PSS MiB at start (vs -N)", m[kTcp].started.pssMiB, m[kPlain].started.pssMiB, Better::Lower);
  PrintRow("RssFile MiB at start (vs -N)", m[kTcp].started.fileRssMiB, m[kPlain].started.fileRssMiB, Better::Lower);
  PrintRow("lumo http: VmRSS MiB at start (vs -N)", http.rssMiB, m[kPlain].started.rssMiB, Better::Lower);
  PrintRow("lumo http: PSS MiB at start (vs -N)", http.pssMiB, m[kPlain].started.pssMiB, Better::Lower);
  PrintRow("lumo http: RssFile MiB at start (vs -N)", http.fileRssMiB, m[kPlain].started.fileRssMiB, Better::Lower);
  PrintRow("VmRSS MiB with idle conns (vs -N)", m[kTcp].idle.rssMiB, m[kPlain].idle.rssMiB, Better::Lower);
  PrintRow("VmRSS MiB with idle conns (vs -tt)", m[kTcp].idle.rssMiB, m[kTty].idle.rssMiB, Better::Lower);
  PrintRow("VmHWM MiB with idle conns (vs -N)", m[kTcp].idle.hwmMiB, m[kPlain].idle.hwmMiB, Better::Lower);
  PrintRow("VmHWM MiB with idle conns (vs -tt)", m[kTcp].idle.hwmMiB, m[kTty].idle.hwmMiB, Better::Lower);
  PrintRow("KiB of VmRSS per idle conn (vs -N)", perConnectionKiB(m[kTcp]), perConnectionKiB(m[kPlain]), Better::Lower);
  PrintRow("VmRSS MiB, idle after a burst (vs -N)", m[kTcp].burstIdle.rssMiB, m[kPlain].burstIdle.rssMiB,
           Better::Lower);
  PrintRow("KiB of VmRSS per conn idle after a burst", burstKiB(m[kTcp]), burstKiB(m[kPlain]), Better::Lower);
  return 0;
}
