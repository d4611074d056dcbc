// End-to-end benchmark of `lumo tcp`: the real command, pointed by the development service's
// connect reply at an OpenSSH sshd as its tunnel node, against `ssh -N -R` and `ssh -tt -R`
// through the same sshd, which offers only the one cipher. Measures through the public
// (remote-forwarded) port: throughput each way, the client's CPU seconds per GiB, 64-byte round
// trips and new connections per second, and the client's memory with IDLE forwarded
// connections open and idle; and the memory of an idle `lumo http` through the same node. Needs
// root, like the sshd interop tests.
// Usage: tunnel_bench LUMO_BINARY DEVSERVICE_DIR [CIPHER] [GIB] [IDLE]
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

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
using lumo::ssh::testing::FreePort;
using lumo::ssh::testing::RunShell;
using lumo::ssh::testing::SshdPeer;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// The client must see only the settings this benchmark gives it.
void ClearClientEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("LUMO_") || entry.starts_with("XDG_")) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) unsetenv(name.c_str());
}

// sshd answers no "server-info", so `lumo tcp` logs an empty public URL; the port is the one
// listening socket that sshd's session children hold once it has logged "Forwarding".
// command is "tcp" or "http".
Contender Lumo(const std::string& command, const std::string& binary, const std::string& home, std::uint16_t apiPort,
               const std::string& token, std::uint16_t target, pid_t sshdPid) {
  Contender c{"lumo " + command,
              {binary, command, std::to_string(target), "--no-colors", "--config", home + "/lumo.yml"}};
  c.env = {{"HOME", home},
           {"XDG_CONFIG_HOME", home + "/.config"},
           {"LUMO_ADDR", "http://127.0.0.1:" + std::to_string(apiPort)},
           {"LUMO_TOKEN", token}};
  c.findPort = [sshdPid](const std::string& output) -> std::optional<std::uint16_t> {
    if (output.find("msg=\"Forwarding ") == std::string::npos) return std::nullopt;
    const auto ports = DescendantListeningPorts(sshdPid);
    if (ports.size() != 1) return std::nullopt;  // a previous client's forward not yet gone
    return ports.front();
  };
  return c;
}

Contender DevService(const std::string& dir, std::uint16_t apiPort, const std::string& token,
                     std::uint16_t sshdPort) {
  Contender c{"devservice",
              {kPython, dir, "--api-port", std::to_string(apiPort), "--token", token, "--node-address",
               "127.0.0.1:" + std::to_string(sshdPort), "--node-password", SshdPeer::Password()}};
  c.watchedFd = 1;  // it prints its addresses as one line once it serves
  c.findPort = [apiPort](const std::string& output) -> std::optional<std::uint16_t> {
    if (output.find('\n') == std::string::npos) return std::nullopt;
    return apiPort;
  };
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tunnel_bench LUMO_BINARY DEVSERVICE_DIR [CIPHER] [GIB] [IDLE]\n");
    return 2;
  }
  const std::string cipher = argc > 3 ? argv[3] : "aes128-gcm@openssh.com";
  const double gibs = argc > 4 ? std::atof(argv[4]) : 1.0;
  const int idle = argc > 5 ? std::atoi(argv[5]) : 1000;
  const auto bytes = static_cast<std::uint64_t>(gibs * (1u << 30));
  if (auto why = SshdPeer::SkipReason()) {
    std::fprintf(stderr, "tunnel_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  // Each idle connection holds a socket here twice (visitor and local service) and once in the
  // client; sshd and the clients inherit the raised limit.
  RaiseOpenFileLimit();
  ClearClientEnvironment();

  OpenSshNode node;
  if (auto err = node.Start(cipher)) {
    std::fprintf(stderr, "sshd: %s\n", err->c_str());
    return 1;
  }
  const std::string token = "bench-token-" + std::to_string(getpid());
  const std::uint16_t apiPort = FreePort();
  Contender service = DevService(argv[2], apiPort, token, node.Port());
  if (!Launch(service)) return 1;
  char tmpl[] = "/tmp/lumo-tunnel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    Stop(service);
    return 1;
  }
  const std::string home = tmpl;

  boost::asio::io_context io(1);
  LocalService local(io);
  std::vector<Contender> all = {Lumo("tcp", argv[1], home, apiPort, token, local.Port(), node.Pid()),
                                node.OpenSshForward("-N", local.Port()), node.OpenSshForward("-tt", local.Port())};
  std::printf("lumo tcp through OpenSSH sshd as the node, on loopback, cipher %s, %.2f GiB each way, %d idle "
              "connections\n",
              cipher.c_str(), gibs, idle);
  std::vector<Figures> f(all.size());
  int status = 0;
  for (std::size_t i = 0; i < all.size() && status == 0; ++i) {
    if (!Launch(all[i])) {
      status = 1;
      break;
    }
    try {
      // Throughput through `-tt` is that of `-N`; the terminal matters for small packets only.
      f[i] = Measure(io, all[i], {.bytes = i < 2 ? bytes : 0, .idleConnections = idle});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", all[i].name.c_str(), e.what());
      status = 1;
    }
    Stop(all[i]);
  }
  // An idle `lumo http` (its front and inspector up, no request yet), once its forward is up.
  Memory http;
  if (status == 0) {
    Contender c = Lumo("http", argv[1], home, apiPort, token, local.Port(), node.Pid());
    if (Launch(c)) {
      http = ReadMemory(c.pid);
      Stop(c);
    } else {
      status = 1;
    }
  }
  Stop(service);
  RunShell("rm -rf '" + home + "'");
  if (status != 0) return status;

  const auto perConnectionKiB = [idle](const Figures& x) {
    return idle > 0 ? (x.idle.rssMiB - x.started.rssMiB) * 1024 / idle : 0.0;
  };
  PrintHeader("lumo tcp", "openssh");
  PrintTrafficRows(f[0], f[1], f[2]);
  PrintRow("VmRSS MiB at start (vs -N)", f[0].started.rssMiB, f[1].started.rssMiB, Better::Lower);
  PrintRow("PSS MiB at start (vs -N)", f[0].started.pssMiB, f[1].started.pssMiB, Better::Lower);
  PrintRow("RssFile MiB at start (vs -N)", f[0].started.fileRssMiB, f[1].started.fileRssMiB, Better::Lower);
  PrintRow("lumo http: VmRSS MiB at start (vs -N)", http.rssMiB, f[1].started.rssMiB, Better::Lower);
  PrintRow("lumo http: PSS MiB at start (vs -N)", http.pssMiB, f[1].started.pssMiB, Better::Lower);
  PrintRow("lumo http: RssFile MiB at start (vs -N)", http.fileRssMiB, f[1].started.fileRssMiB, Better::Lower);
  PrintRow("VmRSS MiB with idle conns (vs -N)", f[0].idle.rssMiB, f[1].idle.rssMiB, Better::Lower);
  PrintRow("VmRSS MiB with idle conns (vs -tt)", f[0].idle.rssMiB, f[2].idle.rssMiB, Better::Lower);
  PrintRow("VmHWM MiB with idle conns (vs -N)", f[0].idle.hwmMiB, f[1].idle.hwmMiB, Better::Lower);
  PrintRow("VmHWM MiB with idle conns (vs -tt)", f[0].idle.hwmMiB, f[2].idle.hwmMiB, Better::Lower);
  PrintRow("KiB of VmRSS per idle conn (vs -N)", perConnectionKiB(f[0]), perConnectionKiB(f[1]), Better::Lower);
  return 0;
}
