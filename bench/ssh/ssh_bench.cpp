// Remote-forward benchmark: our client (lumo_forward) against the OpenSSH client (`ssh -N -R`,
// and `ssh -tt -R` holding a terminal session, which makes sshd set TCP_NODELAY), side by side
// through one OpenSSH sshd on loopback with the same cipher. Measures throughput of 1 GiB each
// way, the client's CPU seconds per GiB, 64-byte round trips per second on one connection and
// new connections per second through the forward, and prints ratios. Needs root (it sets the
// password of the local user "lumo", as the interop tests do).
// Usage: ssh_bench LUMO_FORWARD_BINARY [CIPHER] [GIB]
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ssh/sshd_peer.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using lumo::ssh::testing::RunShell;
using lumo::ssh::testing::SshdPeer;

namespace {

constexpr double kMeasureSeconds = 3.0;

// ---- the local service behind the forward: sink, source or echo, chosen by a 9-byte header ----

asio::awaitable<void> Serve(tcp::socket sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  char header[9];
  co_await asio::async_read(sock, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  std::uint64_t n = 0;
  std::memcpy(&n, header + 1, 8);
  std::vector<char> buf(256 * 1024, 'x');
  if (header[0] == 'U') {
    for (std::uint64_t got = 0; got < n;) {
      got += co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    co_await asio::async_write(sock, asio::buffer(buf.data(), 1), asio::redirect_error(asio::use_awaitable, ec));
  } else if (header[0] == 'D') {
    for (std::uint64_t sent = 0; sent < n && !ec;) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - sent));
      sent += co_await asio::async_write(sock, asio::buffer(buf.data(), chunk), asio::redirect_error(asio::use_awaitable, ec));
    }
  } else {
    while (true) {
      std::size_t got = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(sock, asio::buffer(buf.data(), got), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
}

asio::awaitable<void> Listen(tcp::acceptor& acceptor) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(s)), asio::detached);
  }
}

// ---- measurements, as a client of the forwarded port ----

asio::awaitable<tcp::socket> Open(std::uint16_t port, char mode, std::uint64_t n) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  char header[9];
  header[0] = mode;
  std::memcpy(header + 1, &n, 8);
  co_await asio::async_write(s, asio::buffer(header), asio::use_awaitable);
  co_return s;
}

asio::awaitable<double> Upload(std::uint16_t port, std::uint64_t bytes) {
  auto start = Clock::now();
  tcp::socket s = co_await Open(port, 'U', bytes);
  std::vector<char> buf(256 * 1024, 'u');
  for (std::uint64_t sent = 0; sent < bytes;) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - sent));
    sent += co_await asio::async_write(s, asio::buffer(buf.data(), chunk), asio::use_awaitable);
  }
  co_await asio::async_read(s, asio::buffer(buf.data(), 1), asio::use_awaitable);
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<double> Download(std::uint16_t port, std::uint64_t bytes) {
  auto start = Clock::now();
  tcp::socket s = co_await Open(port, 'D', bytes);
  std::vector<char> buf(256 * 1024);
  for (std::uint64_t got = 0; got < bytes;) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<double> RoundTrips(std::uint16_t port) {
  tcp::socket s = co_await Open(port, 'E', 0);
  char msg[64] = {};
  std::uint64_t count = 0;
  auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < kMeasureSeconds) {
    co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(msg), asio::use_awaitable);
    ++count;
  }
  co_return count / std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<double> NewConnections(std::uint16_t port) {
  std::uint64_t count = 0;
  auto start = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - start).count() < kMeasureSeconds) {
    tcp::socket s = co_await Open(port, 'E', 0);
    char c = 'c';
    co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::use_awaitable);
    ++count;
  }
  co_return count / std::chrono::duration<double>(Clock::now() - start).count();
}

template <class T>
T Run(asio::io_context& io, asio::awaitable<T> coro) {
  T result{};
  bool done = false;
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    result = v;
    done = true;
  });
  while (!done) io.run_one();
  return result;
}

// ---- the contender processes ----

struct Contender {
  std::string name;
  std::vector<std::string> argv;
  pid_t pid = -1;
  std::uint16_t port = 0;
};

bool Launch(Contender& c) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(fds[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(fds[0]);
    std::vector<char*> args;
    for (auto& a : c.argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string seen;
  char buf[512];
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    auto pos = seen.find("Allocated port ");
    if (pos != std::string::npos && seen.find_first_of(" \n", pos + 15) != std::string::npos) {
      c.port = static_cast<std::uint16_t>(std::atoi(seen.c_str() + pos + 15));
      // Keep draining the contender's stderr so it never blocks on a full pipe.
      std::thread([fd = fds[0]] {
        char sink[512];
        while (read(fd, sink, sizeof sink) > 0) {
        }
        close(fd);
      }).detach();
      return true;
    }
  }
  std::fprintf(stderr, "%s did not start: %s\n", c.name.c_str(), seen.c_str());
  return false;
}

void Stop(Contender& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGTERM);
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.pid = -1;
  }
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // After "pid (comm)": state is field 3, utime 14, stime 15.
  double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figures {
  double upMBps = 0, downMBps = 0, upCpuPerGiB = 0, downCpuPerGiB = 0, rtt = 0, conns = 0;
};

Figures Measure(asio::io_context& io, Contender& c, std::uint64_t bytes, bool throughput) {
  Figures f;
  double gib = static_cast<double>(bytes) / (1u << 30);
  if (throughput) {
    double cpu0 = CpuSeconds(c.pid);
    double up = Run(io, Upload(c.port, bytes));
    double cpu1 = CpuSeconds(c.pid);
    double down = Run(io, Download(c.port, bytes));
    double cpu2 = CpuSeconds(c.pid);
    f.upMBps = bytes / up / 1e6;
    f.downMBps = bytes / down / 1e6;
    f.upCpuPerGiB = (cpu1 - cpu0) / gib;
    f.downCpuPerGiB = (cpu2 - cpu1) / gib;
  }
  f.rtt = Run(io, RoundTrips(c.port));
  f.conns = Run(io, NewConnections(c.port));
  return f;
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
  if (auto why = SshdPeer::SkipReason()) {
    std::fprintf(stderr, "ssh_bench: skipped: %s\n", why->c_str());
    return 0;
  }

  char tmpl[] = "/tmp/lumo-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  chmod(dir.c_str(), 0755);  // sshd reads authorized_keys as the user
  RunShell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/client_key && cp " + dir + "/client_key.pub " + dir +
           "/authorized_keys && chmod 644 " + dir + "/authorized_keys");
  SshdPeer sshd;
  if (auto err = sshd.Start({"PubkeyAuthentication yes", "AuthorizedKeysFile " + dir + "/authorized_keys",
                             "LogLevel ERROR"})) {
    std::fprintf(stderr, "sshd: %s\n", err->c_str());
    return 1;
  }
  setenv("LUMO_BENCH_PASSWORD", SshdPeer::Password().c_str(), 1);

  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t target = acceptor.local_endpoint().port();
  asio::co_spawn(io, Listen(acceptor), asio::detached);

  std::string sshPort = std::to_string(sshd.Port());
  std::string forward = "0:127.0.0.1:" + std::to_string(target);
  std::vector<std::string> ssh = {"ssh", "-F", "/dev/null", "-i", dir + "/client_key", "-o",
                                  "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                  "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-c", cipher, "-p", sshPort};
  Contender lumo{"lumo", {ours, sshPort, std::to_string(target), cipher}};
  Contender plain{"ssh -N -R", ssh};
  plain.argv.insert(plain.argv.end(), {"-N", "-R", forward, "lumo@127.0.0.1"});
  Contender tty{"ssh -tt -R", ssh};
  tty.argv.insert(tty.argv.end(), {"-tt", "-R", forward, "lumo@127.0.0.1", "sleep 3600"});

  std::printf("SSH remote forward through OpenSSH sshd on loopback, cipher %s, %.2f GiB each way\n",
              cipher.c_str(), gibs);
  Figures f[3];
  Contender* all[3] = {&lumo, &plain, &tty};
  for (int i = 0; i < 3; ++i) {
    if (!Launch(*all[i])) return 1;
    f[i] = Measure(io, *all[i], bytes, i < 2);
    Stop(*all[i]);
  }
  auto row = [](const char* what, double a, double b, const char* better) {
    std::printf("%-34s %12.1f %12.1f   ratio %.2f (%s)\n", what, a, b, b > 0 ? a / b : 0.0, better);
  };
  std::printf("%-34s %12s %12s\n", "", "lumo", "openssh");
  row("upload MB/s (vs ssh -N)", f[0].upMBps, f[1].upMBps, "higher is better");
  row("download MB/s (vs ssh -N)", f[0].downMBps, f[1].downMBps, "higher is better");
  std::printf("%-34s %12.2f %12.2f   ratio %.2f (lower is better)\n", "client CPU-s per GiB up (vs -N)",
              f[0].upCpuPerGiB, f[1].upCpuPerGiB, f[1].upCpuPerGiB > 0 ? f[0].upCpuPerGiB / f[1].upCpuPerGiB : 0);
  std::printf("%-34s %12.2f %12.2f   ratio %.2f (lower is better)\n", "client CPU-s per GiB down (vs -N)",
              f[0].downCpuPerGiB, f[1].downCpuPerGiB,
              f[1].downCpuPerGiB > 0 ? f[0].downCpuPerGiB / f[1].downCpuPerGiB : 0);
  row("64-byte round trips/s (vs -N)", f[0].rtt, f[1].rtt, "higher is better");
  row("64-byte round trips/s (vs -tt)", f[0].rtt, f[2].rtt, "higher is better");
  row("new connections/s (vs -N)", f[0].conns, f[1].conns, "higher is better");
  row("new connections/s (vs -tt)", f[0].conns, f[2].conns, "higher is better");
  RunShell("rm -rf '" + dir + "'");
  return 0;
}
