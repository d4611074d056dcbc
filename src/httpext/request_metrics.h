// RequestMetrics counts the requests that pass the history handler, for the inspector's
// status view, /v1/metrics and /metrics: how many, how many at the moment, how fast over the
// last 1 and 5 minutes, how long they took (percentiles since the start), and the body bytes
// that came in and went out. Headers are not counted as bytes.
//
// Percentiles come from a histogram of durations whose buckets grow by a sixteenth of an
// octave (2^(1/16), about 4.4 %) from 1 µs; a percentile is the upper edge of the bucket it
// falls in, so it is at most 4.4 % above the true value. The histogram's size is fixed (480
// counters, under 4 KiB), however many requests pass. Rates count requests finished in the
// current second and the ones before it, over the window's length.
//
// Finishing and reading take one short lock; the clock is the one given, so tests move time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"

namespace lumo::httpext {

struct MetricsSnapshot {
  std::uint64_t requestsTotal = 0;
  std::int64_t inFlight = 0;
  double rate1m = 0;  // requests per second
  double rate5m = 0;
  // Nothing before the first request has finished.
  std::optional<std::chrono::nanoseconds> p50, p90, p99;
  std::chrono::nanoseconds durationSum{0};
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};

class RequestMetrics {
 public:
  static constexpr int kRateWindowSeconds = 300;
  // 1 µs times 2^(i/16): bucket 479 ends near 18 minutes; the last one holds everything longer.
  static constexpr int kDurationBuckets = 480;

  explicit RequestMetrics(core::Clock& clock = core::SteadyClock());

  void Started();
  void Finished(std::chrono::nanoseconds duration, std::uint64_t bytesIn, std::uint64_t bytesOut);
  // Finished with the machine's steady clock read by the caller at the request's end, which
  // serves unless the counter was given another clock.
  void Finished(std::chrono::nanoseconds duration, std::uint64_t bytesIn, std::uint64_t bytesOut,
                core::Clock::TimePoint machineNow);
  [[nodiscard]] MetricsSnapshot Snapshot() const;
  // Combined gives the figures of several counters as if one had counted every request:
  // sums, and percentiles of the merged histograms.
  [[nodiscard]] static MetricsSnapshot Combined(const std::vector<const RequestMetrics*>& all);

  // BucketUpperEdge is where bucket i of the duration histogram ends; BucketOf is the bucket
  // of a duration.
  [[nodiscard]] static std::chrono::nanoseconds BucketUpperEdge(int i);
  [[nodiscard]] static int BucketOf(std::chrono::nanoseconds duration);

 private:
  using Buckets = std::array<std::uint64_t, kDurationBuckets>;

  [[nodiscard]] std::int64_t SecondNow() const;
  [[nodiscard]] std::int64_t SecondAt(core::Clock::TimePoint now) const;
  // AddTo adds this counter's figures to s and its histogram to buckets.
  void AddTo(MetricsSnapshot& s, Buckets& buckets) const;
  [[nodiscard]] static std::optional<std::chrono::nanoseconds> Percentile(const Buckets& buckets,
                                                                         std::uint64_t total, double q);

  core::Clock& clock_;
  const bool machineClock_;  // clock_ is the machine's steady clock
  const core::Clock::TimePoint start_;
  mutable std::mutex mu_;
  std::uint64_t total_ = 0;
  // Counted apart from the lock: a request's start costs the loops no shared lock.
  std::atomic<std::int64_t> inFlight_{0};
  std::chrono::nanoseconds durationSum_{0};
  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  Buckets buckets_{};
  struct Slot {
    std::int64_t second = -1;
    std::uint64_t count = 0;
  };
  std::array<Slot, kRateWindowSeconds> slots_{};
};

}  // namespace lumo::httpext
