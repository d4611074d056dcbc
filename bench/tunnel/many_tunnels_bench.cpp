// What several tunnels cost one way and the other: TUNNELS `lumo tcp` processes against one
// `lumo start --all` holding as many tcp tunnels from lumo.yml's "tunnels" map, all through one
// OpenSSH sshd as the node (aes128-gcm) to one local service. For each: the summed VmRSS and PSS
// of the client processes once every forward is up and idle, and their summed CPU (user + sys)
// per 1,000 new connections (connect, one byte echoed, close: a request each) and per GiB of
// bulk (MIB each way through every tunnel), the traffic spread over the tunnels one after
// another. The two take turns going first for TUNNEL_BENCH_ROUNDS rounds (default 3); it prints
// each round's figures and the median of the per-round ratios of one process to many.
// Needs root, like the sshd interop tests.
// Usage: many_tunnels_bench LUMO_BINARY DEVSERVICE_DIR [TUNNELS] [MIB]
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "contender.h"
#include "forward_service.h"
#include "lumo_contender.h"
#include "openssh_node.h"
#include "tunnel_node.h"

using namespace lumo::bench;
using lumo::ssh::testing::SshdPeer;

namespace {

struct WayFigures {
  double rssMiB = 0, pssMiB = 0;
  double cpuPerThousandConnections = 0, cpuPerGiB = 0;
};

// The clients of one way, started until every forward is up; their forwarded ports.
struct Started {
  std::vector<Contender> clients;
  std::vector<std::uint16_t> ports;
};

bool StartMany(const LumoSetup& setup, std::uint16_t target, int tunnels, Started& out) {
  std::set<std::uint16_t> taken;
  for (int i = 0; i < tunnels; ++i) {
    out.clients.push_back(Lumo(setup, "tcp", target, {}, taken));
    if (!Launch(out.clients.back())) return false;
    taken.insert(out.clients.back().port);
    out.ports.push_back(out.clients.back().port);
  }
  return true;
}

bool StartOne(const LumoSetup& setup, int tunnels, Started& out) {
  Contender c = Lumo(setup, "start", 0);
  c.name = "lumo start --all";
  c.argv = {setup.binary, "start", "--all", "--no-colors", "--config", setup.home + "/lumo.yml"};
  c.findPort = [sshdPid = setup.sshdPid, tunnels](const std::string& output) -> std::optional<std::uint16_t> {
    int forwarding = 0;
    for (auto at = output.find("Forwarding "); at != std::string::npos; at = output.find("Forwarding ", at + 1))
      ++forwarding;
    const auto ports = DescendantListeningPorts(sshdPid);
    if (forwarding < tunnels || static_cast<int>(ports.size()) != tunnels) return std::nullopt;
    return ports.front();
  };
  out.clients.push_back(std::move(c));
  if (!Launch(out.clients.back())) return false;
  out.ports = DescendantListeningPorts(setup.sshdPid);
  return true;
}

double ClientsCpu(const Started& s) {
  double sum = 0;
  for (const auto& c : s.clients) sum += CpuSeconds(c.pid);
  return sum;
}

WayFigures Measure(boost::asio::io_context& io, const Started& s, std::uint64_t bytesEach) {
  WayFigures f;
  io.run_for(std::chrono::seconds(1));  // the logins' last packets
  for (const auto& c : s.clients) {
    const Memory m = ReadMemory(c.pid);
    f.rssMiB += m.rssMiB;
    f.pssMiB += m.pssMiB;
  }
  const double cpu0 = ClientsCpu(s);
  std::uint64_t connections = 0;
  for (const auto port : s.ports) connections += NewConnections(io, port).done;
  const double cpu1 = ClientsCpu(s);
  for (const auto port : s.ports) {
    UploadSeconds(io, port, bytesEach);
    DownloadSeconds(io, port, bytesEach);
  }
  const double cpu2 = ClientsCpu(s);
  f.cpuPerThousandConnections = (cpu1 - cpu0) / static_cast<double>(connections) * 1000;
  const double gib = 2.0 * static_cast<double>(bytesEach) * static_cast<double>(s.ports.size()) / (1u << 30);
  f.cpuPerGiB = (cpu2 - cpu1) / gib;
  return f;
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: many_tunnels_bench LUMO_BINARY DEVSERVICE_DIR [TUNNELS] [MIB]\n");
    return 2;
  }
  const int tunnels = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  const std::uint64_t bytesEach = static_cast<std::uint64_t>(argc > 4 ? std::atof(argv[4]) : 32.0) << 20;
  const char* roundsText = std::getenv("TUNNEL_BENCH_ROUNDS");
  const int rounds = std::max(1, roundsText ? std::atoi(roundsText) : 3);
  if (auto why = SshdPeer::SkipReason()) {
    std::fprintf(stderr, "many_tunnels_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  RaiseOpenFileLimit();
  ClearClientEnvironment();
  TunnelNode tunnelNode;
  if (auto err = tunnelNode.Start(argv[1], argv[2], "aes128-gcm@openssh.com")) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  const LumoSetup& setup = tunnelNode.Setup();
  boost::asio::io_context io(1);
  LocalService local(io);
  {
    std::ofstream config(setup.home + "/lumo.yml");
    config << "tunnels:\n";
    for (int i = 0; i < tunnels; ++i)
      config << "  t" << i << ":\n    proto: tcp\n    addr: \"" << local.Port() << "\"\n";
  }
  std::printf("%d tcp tunnels: one `lumo start --all` against %d `lumo tcp` processes, through OpenSSH sshd on "
              "loopback, aes128-gcm, %.0f MiB each way per tunnel, %d rounds\n",
              tunnels, tunnels, static_cast<double>(bytesEach) / (1 << 20), rounds);
  std::printf("%-6s %-18s %10s %10s %22s %14s\n", "round", "way", "RSS MiB", "PSS MiB", "CPU-s per 1,000 conns",
              "CPU-s per GiB");
  std::vector<WayFigures> one, many;
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    for (const bool single : {round % 2 == 0, round % 2 != 0}) {
      Started s;
      const bool up = single ? StartOne(setup, tunnels, s) : StartMany(setup, local.Port(), tunnels, s);
      try {
        if (!up || static_cast<int>(s.ports.size()) != tunnels)
          throw std::runtime_error("the forwards did not come up");
        const WayFigures f = Measure(io, s, bytesEach);
        (single ? one : many).push_back(f);
        std::printf("%-6d %-18s %10.1f %10.1f %22.3f %14.3f\n", round + 1,
                    single ? "one process" : "one per tunnel", f.rssMiB, f.pssMiB, f.cpuPerThousandConnections,
                    f.cpuPerGiB);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", single ? "lumo start" : "lumo tcp", e.what());
        status = 1;
      }
      for (auto& c : s.clients)
        if (c.pid > 0) Stop(c);
      io.run_for(std::chrono::seconds(1));  // sshd lets the forwards go
      if (status != 0) break;
    }
  }
  if (status != 0) return status;
  const auto ratio = [&](double WayFigures::*field) {
    std::vector<double> r;
    for (std::size_t i = 0; i < one.size() && i < many.size(); ++i) r.push_back(one[i].*field / (many[i].*field));
    return MedianOf(r);
  };
  std::printf("median of the per-round ratios, one process / one per tunnel (lower is better):\n");
  std::printf("  RSS %.2f, PSS %.2f, CPU per 1,000 conns %.2f, CPU per GiB %.2f\n", ratio(&WayFigures::rssMiB),
              ratio(&WayFigures::pssMiB), ratio(&WayFigures::cpuPerThousandConnections), ratio(&WayFigures::cpuPerGiB));
  return 0;
}
