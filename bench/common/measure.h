// One contender measured through its forwarded port, and the table rows that compare two.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "contender.h"

namespace lumo::bench {

struct Plan {
  std::uint64_t bytes = 0;  // each way; 0 skips throughput and CPU
  int idleConnections = 0;  // 0 skips memory
  std::uint64_t burstBytes = 0;  // then as many again, each first moving this much each way; 0 skips
  pid_t server = 0;         // when set, the CPU of its descendants (sshd's per-connection processes) too
};

struct Figures {
  double upMBps = 0, downMBps = 0, upCpuPerGiB = 0, downCpuPerGiB = 0;
  double serverUpCpuPerGiB = 0, serverDownCpuPerGiB = 0;  // with Plan::server
  double roundTrips = 0, connections = 0;  // per second
  double cpuPerThousandConnections = 0;     // client CPU seconds, less noisy than the rate
  Memory started;                          // before any traffic
  Memory idle;                             // with plan.idleConnections open and idle
  Memory burstIdle;                        // with as many idle again after a burst each
};

// Memory first, so that VmHWM is the peak up to the idle connections and not the bulk
// transfers' buffers; then throughput and CPU, round trips, new connections.
Figures Measure(boost::asio::io_context& io, const Contender& c, const Plan& plan);

// Median takes each figure's median over several rounds of one contender: this machine
// drifts between runs by more than the differences being measured.
[[nodiscard]] Figures Median(const std::vector<Figures>& rounds);

enum class Better { Higher, Lower };
void PrintHeader(const char* ours, const char* theirs);
// ratio = ours / theirs.
void PrintRow(const char* what, double ours, double theirs, Better better, int decimals = 1);
// Throughput and CPU against `ssh -N`; round trips and new connections against `-N` and `-tt`.
void PrintTrafficRows(const Figures& ours, const Figures& plain, const Figures& tty);
// The bulk figures again as the median of each round's ratio, with the rounds ours won: rounds
// run back to back, so a machine that drifts during a run moves both sides of a ratio alike.
// The names label the lines ("lumo" against "ssh -N" unless given).
void PrintPairedRows(const std::vector<Figures>& ours, const std::vector<Figures>& theirs, const char* oursName = "lumo",
                     const char* theirsName = "ssh -N");

}  // namespace lumo::bench
