// The whole HTTP path end to end: wrk as the visitors, one OpenSSH sshd as the tunnel node, the
// client, the proxy, an nginx backend. `lumo http` (inspection on, and --inspect=false) against
// the stack a careful user builds instead: `ssh -tt -R` (a terminal session makes sshd set
// TCP_NODELAY on forwarded connections) with nginx as the reverse proxy in front of the same
// backend, which has as many workers as the front has threads. sshd offers only the one cipher.
// Cases: 1 KiB and 64 KiB answers over kept-alive connections, and new connections (one 1 KiB
// request each). The three contenders take turns in each of BENCH_ROUNDS rounds (who goes first
// rotates, case by case); it prints each round's lumo / stack for requests per second and p99,
// their medians, and each process group's CPU per request. PATH_BENCH_BEFORE names another lumo
// binary (the main branch, say) to run beside them for a before/after in one run.
// Needs root, like the sshd interop tests.
// Usage: path_bench LUMO_BINARY DEVSERVICE_DIR
// Environment: BENCH_ROUNDS (3), BENCH_SECONDS (10), BENCH_CONNECTIONS (50),
// PATH_BENCH_CIPHER (aes128-gcm@openssh.com), PATH_BENCH_CASE (a part of a case's label: only
// those cases run).
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "contender.h"
#include "lumo_contender.h"
#include "nginx.h"
#include "openssh_node.h"
#include "tunnel_node.h"
#include "wrk.h"

using namespace lumo::bench;
using lumo::ssh::testing::FreePort;
using lumo::ssh::testing::RunShell;
using lumo::ssh::testing::SshdPeer;

namespace {

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : fallback;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void WriteRandomFile(const std::string& path, std::size_t bytes) {
  std::mt19937 random(static_cast<unsigned>(bytes));
  std::string data(bytes, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << data;
}

struct Case {
  const char* label;
  const char* path;
  std::vector<std::string> headers;
};

// The processes whose CPU a request costs, apart from wrk.
enum Group { kSshd, kClient, kProxy, kBackend, kGroups };
constexpr std::array<const char*, kGroups> kGroupNames = {"sshd", "client", "proxy", "backend"};

struct Result {
  WrkFigures wrk;
  std::array<double, kGroups> cpuMicrosPerRequest{};
};

struct Side {
  std::string name;
  // The client, given the public ports that the clients launched before it hold.
  std::function<Contender(const std::set<std::uint16_t>& taken)> make;
  pid_t proxyMaster = 0;  // nginx in front of the backend; the stack's only
  Contender client;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Result Measure(const Side& side, pid_t sshd, pid_t backendMaster, const WrkRun& run) {
  const auto sshdBefore = DescendantCpuSeconds(sshd);
  const auto backendBefore = DescendantCpuSeconds(backendMaster);
  const auto proxyBefore = side.proxyMaster ? DescendantCpuSeconds(side.proxyMaster) : std::map<pid_t, double>{};
  const double clientBefore = CpuSeconds(side.client.pid);
  Result r;
  if (auto err = RunWrk(run, r.wrk)) throw std::runtime_error(*err);
  if (r.wrk.failedAnswers > 0) {
    throw std::runtime_error(std::to_string(r.wrk.failedAnswers) + " answers were not 2xx or 3xx");
  }
  const double requests = static_cast<double>(std::max<std::uint64_t>(r.wrk.requests, 1));
  const auto perRequest = [requests](double seconds) { return seconds * 1e6 / requests; };
  r.cpuMicrosPerRequest[kSshd] = perRequest(DescendantCpuSecondsSince(sshdBefore, sshd));
  r.cpuMicrosPerRequest[kClient] = perRequest(CpuSeconds(side.client.pid) - clientBefore);
  r.cpuMicrosPerRequest[kProxy] =
      side.proxyMaster ? perRequest(DescendantCpuSecondsSince(proxyBefore, side.proxyMaster)) : 0;
  r.cpuMicrosPerRequest[kBackend] = perRequest(DescendantCpuSecondsSince(backendBefore, backendMaster));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: path_bench LUMO_BINARY DEVSERVICE_DIR\n");
    return 2;
  }
  const int rounds = EnvInt("BENCH_ROUNDS", 3);
  const int seconds = EnvInt("BENCH_SECONDS", 10);
  const int connections = EnvInt("BENCH_CONNECTIONS", 50);
  const char* cipherText = std::getenv("PATH_BENCH_CIPHER");
  const std::string cipher = cipherText && *cipherText ? cipherText : "aes128-gcm@openssh.com";
  if (auto why = SshdPeer::SkipReason()) {
    std::fprintf(stderr, "path_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  RaiseOpenFileLimit();
  ClearClientEnvironment();
  // As `lumo http` gives its front every core but one (left to the SSH loop), the stack's nginx
  // gets as many workers.
  const int workers = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);

  char tmpl[] = "/tmp/lumo-path-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  chmod(dir.c_str(), 0755);  // nginx's workers read the files as root anyway; sshd as the user
  WriteRandomFile(dir + "/1k", 1024);
  WriteRandomFile(dir + "/64k", 64 * 1024);

  TunnelNode tunnelNode;
  if (auto err = tunnelNode.Start(argv[1], argv[2], cipher)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    RunShell("rm -rf '" + dir + "'");
    return 1;
  }
  const OpenSshNode& node = tunnelNode.Sshd();
  const LumoSetup& lumo = tunnelNode.Setup();
  const std::uint16_t backendPort = FreePort(), proxyPort = FreePort();
  Contender backend = Nginx(dir, "backend", backendPort, 1, StaticServer(backendPort, dir));
  Contender proxy = Nginx(dir, "proxy", proxyPort, workers, ReverseProxyServer(proxyPort, backendPort));
  const auto stopAll = [&] {
    Stop(proxy);
    Stop(backend);
    RunShell("rm -rf '" + dir + "'");
  };
  if (!Launch(backend) || !Launch(proxy)) {
    stopAll();
    return 1;
  }

  // The stack last: the ratios are against it.
  std::vector<Side> sides;
  const auto addLumo = [&](const LumoSetup& setup, const std::string& name, std::vector<std::string> args) {
    sides.push_back({name, [setup, backendPort, args](const std::set<std::uint16_t>& taken) {
                       return Lumo(setup, "http", backendPort, args, taken);
                     }});
  };
  addLumo(lumo, "lumo http", {});
  addLumo(lumo, "lumo http --inspect=false", {"--inspect=false"});
  // PATH_BENCH_BEFORE: another build of lumo (the main branch, say) measured in the same run.
  const char* before = std::getenv("PATH_BENCH_BEFORE");
  if (before && *before) {
    LumoSetup other = lumo;
    other.binary = before;
    addLumo(other, "before: lumo http", {});
    addLumo(other, "before: --inspect=false", {"--inspect=false"});
  }
  sides.push_back({"ssh -tt -R + nginx",
                   [&node, proxyPort](const std::set<std::uint16_t>&) { return node.OpenSshForward("-tt", proxyPort); },
                   proxy.pid});
  const std::size_t stack = sides.size() - 1;
  std::vector<Case> cases = {{"1 KiB answers", "/1k", {}},
                             {"64 KiB answers", "/64k", {}},
                             {"new connections, 1 KiB", "/1k", {"Connection: close"}}};
  // PATH_BENCH_CASE: only the cases whose label holds this text, for a profile of one.
  if (const char* only = std::getenv("PATH_BENCH_CASE"); only && *only) {
    std::erase_if(cases, [only](const Case& c) { return std::string_view(c.label).find(only) == std::string_view::npos; });
    if (cases.empty()) {
      std::fprintf(stderr, "PATH_BENCH_CASE=%s matches no case\n", only);
      return 2;
    }
  }

  // All clients hold their forwards at once, so that each case can take turns within a round.
  int status = 0;
  std::set<std::uint16_t> taken;
  for (auto& side : sides) {
    side.client = side.make(taken);
    side.client.name = side.name;
    if (!Launch(side.client)) {
      status = 1;
      break;
    }
    taken.insert(side.client.port);
    WrkFigures warm;  // first connections, first pages of the history
    if (auto err = RunWrk({.url = "http://127.0.0.1:" + std::to_string(side.client.port) + "/1k",
                           .connections = connections,
                           .seconds = 1},
                          warm)) {
      std::fprintf(stderr, "%s: %s\n", side.client.name.c_str(), err->c_str());
      status = 1;
      break;
    }
  }

  std::printf("wrk -t2 -c%d -d%ds --latency through OpenSSH sshd (%s) on loopback; backend nginx 1 worker; "
              "stack: ssh -tt -R + nginx, %d worker(s); lumo http: %d front thread(s); %d rounds; load %s\n",
              connections, seconds, cipher.c_str(), workers, workers, rounds, LoadAverage().c_str());
  std::fflush(stdout);
  // results[case][side][round]
  std::vector<std::vector<std::vector<Result>>> results(cases.size(), std::vector<std::vector<Result>>(sides.size()));
  for (int round = 0; round < rounds && status == 0; ++round) {
    for (std::size_t k = 0; k < cases.size() && status == 0; ++k) {
      // Who goes first rotates, so that a machine speeding up or slowing down favours none.
      std::vector<std::size_t> order(sides.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i + static_cast<std::size_t>(round)) % sides.size();
      for (const std::size_t i : order) {
        try {
          results[k][i].push_back(Measure(sides[i], node.Pid(), backend.pid,
                                          {.url = "http://127.0.0.1:" + std::to_string(sides[i].client.port) +
                                                  cases[k].path,
                                           .connections = connections,
                                           .seconds = seconds,
                                           .headers = cases[k].headers}));
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s: %s\n", sides[i].client.name.c_str(), e.what());
          status = 1;
          break;
        }
      }
    }
    if (status == 0) std::printf("round %d done, load %s\n", round + 1, LoadAverage().c_str());
    std::fflush(stdout);
  }
  for (auto& side : sides) Stop(side.client);
  stopAll();
  if (status != 0) return status;

  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& r = results[k];
    std::printf("\n%s: req/s and p99 ms of each round; ratios to the stack (req/s higher is better, p99 lower)\n",
                cases[k].label);
    for (std::size_t i = 0; i < sides.size(); ++i) {
      std::printf("  %-36s", sides[i].client.name.c_str());
      for (const auto& x : r[i]) std::printf(" %7.0f %7.2f |", x.wrk.requestsPerSecond, x.wrk.p99Ms);
      std::printf("\n");
    }
    for (std::size_t i = 0; i < stack; ++i) {
      std::vector<double> rps, p99;
      std::printf("  %-36s", (sides[i].client.name + " / stack").c_str());
      for (int round = 0; round < rounds; ++round) {
        rps.push_back(r[i][round].wrk.requestsPerSecond / r[stack][round].wrk.requestsPerSecond);
        p99.push_back(r[i][round].wrk.p99Ms / r[stack][round].wrk.p99Ms);
        std::printf(" %7.2f %7.2f |", rps.back(), p99.back());
      }
      std::printf(" median %.2f %.2f\n", Median(rps), Median(p99));
    }
    std::printf("  CPU us per request, median of rounds:");
    for (const char* name : kGroupNames) std::printf(" %8s", name);
    std::printf(" %8s %8s\n", "total", "socket errors");
    for (std::size_t i = 0; i < sides.size(); ++i) {
      std::printf("    %-34s", sides[i].client.name.c_str());
      double total = 0;
      for (int g = 0; g < kGroups; ++g) {
        std::vector<double> each;
        for (const auto& x : r[i]) each.push_back(x.cpuMicrosPerRequest[g]);
        total += Median(each);
        std::printf(" %8.1f", Median(each));
      }
      std::uint64_t errors = 0;
      for (const auto& x : r[i]) errors += x.wrk.socketErrors;
      std::printf(" %8.1f %8llu\n", total, static_cast<unsigned long long>(errors));
    }
  }
  return 0;
}
