/*
 * Takes one contender through a fixed series of phases and turns the readings into Figures, then
 * condenses several rounds and prints comparisons. Measure reads memory first, then times bulk
 * transfers, round trips and new connections, taking CPU readings around the phases whose cost it
 * reports. Median and PrintPairedRows reach the figures through member pointers, so one piece of
 * code serves many fields. Both ends of the traffic run in this process, so they progress only
 * while a call here drives the io_context.
 */
#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "forward_service.h"

namespace lumo::bench {

namespace {
// Lets closes and window updates of the previous phase finish before the next reading.
constexpr auto kSettle = std::chrono::seconds(1);

// BENCH_PROFILE_HOOK, when set, runs as `HOOK start|stop up|down NAME PID` around each bulk
// phase, so that a profiler can attach, zero or dump exactly there (NAME: spaces become '-').
void ProfileHook(const char* what, const char* phase, const Contender& c) {
  const char* hook = std::getenv("BENCH_PROFILE_HOOK");
  if (!hook || !*hook) return;
  std::string name = c.name;
  std::replace(name.begin(), name.end(), ' ', '-');
  const std::string cmd = std::string(hook) + " " + what + " " + phase + " " + name + " " + std::to_string(c.pid);
  // system waits for the hook to finish, so a profiler it attaches is in place before the phase
  // begins. A failure is reported but does not stop the benchmark.
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "profile hook failed: %s\n", cmd.c_str());
}

// The upper median for an even count, so that every figure is one that was measured.
double MedianOf(std::vector<double> values) {
  // values must not be empty; both users return early when there are no rounds. For {1, 2, 3, 4}
  // index 2 is taken, which gives 3.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
}  // namespace

// The contender must be running with its port known, so Launch comes first. Memory is read before
// the bulk phases, because memory a process grew for heavy traffic may stay resident and would
// blur the idle figures.
Figures Measure(boost::asio::io_context& io, const Contender& c, const Plan& plan) {
  Figures f;
  f.started = ReadMemory(c.pid);
  if (plan.idleConnections > 0) {
    auto idle = OpenIdle(io, c.port, plan.idleConnections);
    // Runs the context rather than sleeping, so pending work on both ends is still handled while
    // things settle.
    io.run_for(kSettle);
    f.idle = ReadMemory(c.pid);
    for (auto& s : idle) s.close();
    io.run_for(kSettle);
    // Uses the same number of connections as the idle phase, so the two memory readings differ by
    // the burst and not by the count.
    if (plan.burstBytes > 0) {
      auto burst = OpenIdle(io, c.port, plan.idleConnections, plan.burstBytes);
      io.run_for(kSettle);
      f.burstIdle = ReadMemory(c.pid);
      for (auto& s : burst) s.close();
      io.run_for(kSettle);
    }
  }
  if (plan.bytes > 0) {
    // CPU costs are scaled to one GiB: with 2^29 bytes gib is 0.5, so 0.4 s of CPU time is
    // reported as 0.8.
    const double gib = static_cast<double>(plan.bytes) / (1u << 30);
    const auto serverCpu = [&] {
      // Without a server process the map is empty and the server figures come out as 0, which
      // makes the printing functions leave out their rows.
      return plan.server > 0 ? DescendantCpuSeconds(plan.server) : std::map<pid_t, double>{};
    };
    const auto serverUsed = [&](const std::map<pid_t, double>& before) {
      return plan.server > 0 ? DescendantCpuSecondsSince(before, plan.server) : 0.0;
    };
    ProfileHook("start", "up", c);
    // Taken after the start hook has returned and, at the other end, before the stop hook runs, so
    // CPU time used during the hooks is not charged to the transfer.
    const auto server0 = serverCpu();
    const double cpu0 = CpuSeconds(c.pid);
    const double up = UploadSeconds(io, c.port, plan.bytes);
    const double cpu1 = CpuSeconds(c.pid);
    f.serverUpCpuPerGiB = serverUsed(server0) / gib;
    ProfileHook("stop", "up", c);
    ProfileHook("start", "down", c);
    const auto server1 = serverCpu();
    // Read afresh instead of reusing cpu1, since the client may have used CPU time while the two
    // hooks ran in between.
    const double cpu1b = CpuSeconds(c.pid);
    const double down = DownloadSeconds(io, c.port, plan.bytes);
    const double cpu2 = CpuSeconds(c.pid);
    f.serverDownCpuPerGiB = serverUsed(server1) / gib;
    ProfileHook("stop", "down", c);
    // Throughput is in units of 10^6 bytes, unlike the GiB of the CPU figures: 2^30 bytes in 2 s
    // are 536.87 MB/s.
    f.upMBps = static_cast<double>(plan.bytes) / up / 1e6;
    f.downMBps = static_cast<double>(plan.bytes) / down / 1e6;
    f.upCpuPerGiB = (cpu1 - cpu0) / gib;
    f.downCpuPerGiB = (cpu2 - cpu1b) / gib;
  }
  f.roundTrips = RoundTrips(io, c.port).PerSecond();
  const double cpu3 = CpuSeconds(c.pid);
  const Count connections = NewConnections(io, c.port);
  f.connections = connections.PerSecond();
  // 0.6 s of CPU time over 1500 connections is 0.4 s per thousand.
  f.cpuPerThousandConnections = (CpuSeconds(c.pid) - cpu3) / static_cast<double>(connections.done) * 1000;
  return f;
}

Figures Median(const std::vector<Figures>& rounds) {
  if (rounds.empty()) return {};
  // Each field gets its own median, so the combined result may mix values from different rounds.
  const auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (const auto& r : rounds) values.push_back(r.*field);
    return MedianOf(std::move(values));
  };
  Figures m = rounds.front();  // memory is read once, in the first round
  // A field missing from this list keeps its value from the first round, so a new per-round figure
  // has to be added here.
  for (double Figures::*field : {&Figures::upMBps, &Figures::downMBps, &Figures::upCpuPerGiB, &Figures::downCpuPerGiB,
                                 &Figures::serverUpCpuPerGiB, &Figures::serverDownCpuPerGiB,
                                 &Figures::roundTrips, &Figures::connections, &Figures::cpuPerThousandConnections}) {
    m.*field = median(field);
  }
  return m;
}

void PrintHeader(const char* ours, const char* theirs) { std::printf("%-40s %12s %12s\n", "", ours, theirs); }

// The ratio is ours over theirs whichever direction is better: 450 against 300 prints 1.50, and
// for a cost a value below 1 is the good one. It prints 0.00 when theirs is not above zero.
void PrintRow(const char* what, double ours, double theirs, Better better, int decimals) {
  std::printf("%-40s %12.*f %12.*f   ratio %.2f (%s is better)\n", what, decimals, ours, decimals, theirs,
              theirs > 0 ? ours / theirs : 0.0, better == Better::Higher ? "higher" : "lower");
}

void PrintTrafficRows(const Figures& ours, const Figures& plain, const Figures& tty) {
  PrintRow("upload MB/s (vs ssh -N)", ours.upMBps, plain.upMBps, Better::Higher);
  PrintRow("download MB/s (vs ssh -N)", ours.downMBps, plain.downMBps, Better::Higher);
  PrintRow("client CPU-s per GiB up (vs -N)", ours.upCpuPerGiB, plain.upCpuPerGiB, Better::Lower, 2);
  PrintRow("client CPU-s per GiB down (vs -N)", ours.downCpuPerGiB, plain.downCpuPerGiB, Better::Lower, 2);
  if (ours.serverUpCpuPerGiB > 0) {
    PrintRow("sshd CPU-s per GiB up (vs -N)", ours.serverUpCpuPerGiB, plain.serverUpCpuPerGiB, Better::Lower, 2);
    PrintRow("sshd CPU-s per GiB down (vs -N)", ours.serverDownCpuPerGiB, plain.serverDownCpuPerGiB, Better::Lower, 2);
  }
  PrintRow("64-byte round trips/s (vs -N)", ours.roundTrips, plain.roundTrips, Better::Higher);
  PrintRow("64-byte round trips/s (vs -tt)", ours.roundTrips, tty.roundTrips, Better::Higher);
  PrintRow("new connections/s (vs -N)", ours.connections, plain.connections, Better::Higher);
  PrintRow("new connections/s (vs -tt)", ours.connections, tty.connections, Better::Higher);
  PrintRow("client CPU-s per 1,000 conns (vs -N)", ours.cpuPerThousandConnections, plain.cpuPerThousandConnections,
           Better::Lower, 2);
  PrintRow("client CPU-s per 1,000 conns (vs -tt)", ours.cpuPerThousandConnections, tty.cpuPerThousandConnections,
           Better::Lower, 2);
}

// Compares round r of one side with round r of the other and takes the median of the ratios, so a
// change in machine speed that hits both sides of a round largely cancels out. Surplus rounds of
// the longer list are ignored. For ours {100, 50} and theirs {80, 60} the ratios are 1.25 and
// 0.83; the upper median 1.25 is printed, with 1 of 2 rounds won when higher is better.
void PrintPairedRows(const std::vector<Figures>& ours, const std::vector<Figures>& theirs, const char* oursName,
                     const char* theirsName) {
  const std::size_t rounds = std::min(ours.size(), theirs.size());
  const auto row = [&](const char* what, double Figures::*field, Better better) {
    std::vector<double> ratios;
    int won = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
      const double ratio = theirs[r].*field > 0 ? ours[r].*field / (theirs[r].*field) : 0.0;
      ratios.push_back(ratio);
      // Adds 1 or 0; a ratio of exactly 1 is a win for neither direction.
      won += better == Better::Higher ? ratio > 1 : ratio < 1;
    }
    const std::string label = std::string(what) + " (vs " + theirsName + ")";
    std::printf("%-40s %25s   ratio %.2f (%s better in %d of %zu rounds)\n", label.c_str(), "",
                MedianOf(std::move(ratios)), oursName, won, rounds);
  };
  // Has to come before the first row, as there is no median of zero ratios.
  if (rounds == 0) return;
  std::printf("per-round ratios of %s to %s, median:\n", oursName, theirsName);
  row("upload MB/s", &Figures::upMBps, Better::Higher);
  row("download MB/s", &Figures::downMBps, Better::Higher);
  row("client CPU-s per GiB up", &Figures::upCpuPerGiB, Better::Lower);
  row("client CPU-s per GiB down", &Figures::downCpuPerGiB, Better::Lower);
  // The first round decides for all of them whether the server rows appear.
  if (ours.front().serverUpCpuPerGiB > 0) {
    row("sshd CPU-s per GiB up", &Figures::serverUpCpuPerGiB, Better::Lower);
    row("sshd CPU-s per GiB down", &Figures::serverDownCpuPerGiB, Better::Lower);
  }
}

}  // namespace lumo::bench
