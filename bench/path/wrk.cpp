/*
 * Runs wrk through the shell and turns its text report into figures. RunWrk builds the command
 * from quoted words, reads the whole output, checks the exit status and only then searches the
 * report, with Milliseconds bringing latencies to one unit.
 */
#include "wrk.h"

#include <sys/wait.h>

#include <cstdio>
#include <regex>

namespace lumo::bench {
namespace {

// Single-quotes a word for the shell; a quote inside closes the string, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string Quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// 850us gives 0.85 and 1.2s gives 1200. The patterns in RunWrk let through no unit but us, ms and
// s.
double Milliseconds(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

}  // namespace

std::optional<std::string> RunWrk(const WrkRun& run, WrkFigures& out) {
  std::string command = "wrk -t" + std::to_string(run.threads) + " -c" + std::to_string(run.connections) + " -d" +
                        std::to_string(run.seconds) + "s --latency";
  for (const auto& h : run.headers) command += " -H " + Quoted(h);
  // wrk's error output joins the report, so a failure's text reaches the caller.
  command += " " + Quoted(run.url) + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "cannot run wrk";
  std::string report;
  char buf[4096];
  // Read to the end before pclose, which waits for wrk: with a full pipe left unread, wrk could
  // not finish.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) report.append(buf, n);
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "wrk failed: " + report;

  std::smatch m;
  // Anchored at the line's start: the thread statistics above end in percentages too.
  const std::regex rps(R"(Requests/sec:\s+([\d.]+))"), count(R"((\d+) requests in)"),
      p50(R"((^|\n)\s*50%\s+([\d.]+)(us|ms|s)\b)"), p99(R"((^|\n)\s*99%\s+([\d.]+)(us|ms|s)\b)"),
      errors(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"),
      failed(R"(Non-2xx or 3xx responses: (\d+))");
  if (!std::regex_search(report, m, rps)) return "unreadable wrk report: " + report;
  out.requestsPerSecond = std::stod(m[1]);
  if (!std::regex_search(report, m, count)) return "unreadable wrk report: " + report;
  out.requests = std::stoull(m[1]);
  // Group 1 is the line start, so the value and unit are groups 2 and 3.
  if (!std::regex_search(report, m, p50)) return "unreadable wrk report: " + report;
  out.p50Ms = Milliseconds(m[2], m[3]);
  if (!std::regex_search(report, m, p99)) return "unreadable wrk report: " + report;
  out.p99Ms = Milliseconds(m[2], m[3]);
  // The error lines are optional in the report, so a missing one counts as zero, while a missing
  // rate, count or percentile is a failure.
  out.socketErrors = 0;
  if (std::regex_search(report, m, errors)) {
    for (int i = 1; i <= 4; ++i) out.socketErrors += std::stoull(m[i]);
  }
  out.failedAnswers = std::regex_search(report, m, failed) ? std::stoull(m[1]) : 0;
  return std::nullopt;
}

}  // namespace lumo::bench
