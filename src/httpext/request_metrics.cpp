#include "httpext/request_metrics.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace lumo::httpext {
namespace {

constexpr double kFirstEdgeNs = 1000;  // 1 µs
constexpr double kStepsPerOctave = 16;

// BucketByFormula is the bucket's definition: the first whose edge, 1 µs times 2^(i/16), is not
// below the duration (less a rounding allowance), unbounded.
std::int64_t BucketByFormula(std::int64_t ns) {
  if (static_cast<double>(ns) <= kFirstEdgeNs) return 0;
  return static_cast<std::int64_t>(
      std::ceil(std::log2(static_cast<double>(ns) / kFirstEdgeNs) * kStepsPerOctave - 1e-9));
}

using BucketEnds = std::array<std::int64_t, RequestMetrics::kDurationBuckets>;

// The longest duration, in whole nanoseconds, of each bucket by the formula: a request's bucket
// is then found among a few of these, without the logarithm's cost.
const BucketEnds kBucketEnds = [] {
  BucketEnds ends{};
  for (int i = 0; i < RequestMetrics::kDurationBuckets; ++i) {
    auto ns = static_cast<std::int64_t>(kFirstEdgeNs * std::exp2(i / kStepsPerOctave));
    while (BucketByFormula(ns + 1) <= i) ++ns;
    while (BucketByFormula(ns) > i) --ns;
    ends[i] = ns;
  }
  return ends;
}();

// kSixBitSteps[m - 32] is floor(16 log2(m)) for the six leading bits m of a duration.
const std::array<int, 32> kSixBitSteps = [] {
  std::array<int, 32> steps{};
  for (int m = 32; m < 64; ++m) steps[m - 32] = static_cast<int>(std::floor(kStepsPerOctave * std::log2(m)));
  return steps;
}();

}  // namespace

int RequestMetrics::BucketOf(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  if (ns <= kBucketEnds[0]) return 0;
  // 16 log2(ns) is 16 (w - 6) + 16 log2(m) for the bit width w and the six leading bits m, and
  // the bucket that less 16 log2(1000) = 159.5: the first end not below ns is at most a few
  // buckets past this start.
  const int width = std::bit_width(static_cast<std::uint64_t>(ns));
  const auto leading = static_cast<int>(static_cast<std::uint64_t>(ns) >> (width - 6));
  int i = std::clamp(16 * (width - 6) + kSixBitSteps[leading - 32] - 161, 0, kDurationBuckets - 1);
  while (i < kDurationBuckets - 1 && kBucketEnds[i] < ns) ++i;
  return i;
}

RequestMetrics::RequestMetrics(core::Clock& clock)
    : clock_(clock), machineClock_(&clock == &core::SteadyClock()), start_(clock.Now()) {}

std::chrono::nanoseconds RequestMetrics::BucketUpperEdge(int i) {
  return std::chrono::nanoseconds(std::llround(kFirstEdgeNs * std::exp2(i / kStepsPerOctave)));
}

std::int64_t RequestMetrics::SecondNow() const { return SecondAt(clock_.Now()); }

std::int64_t RequestMetrics::SecondAt(core::Clock::TimePoint now) const {
  return std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
}

void RequestMetrics::Started() { inFlight_.fetch_add(1, std::memory_order_relaxed); }

void RequestMetrics::Finished(std::chrono::nanoseconds duration, std::uint64_t bytesIn, std::uint64_t bytesOut) {
  Finished(duration, bytesIn, bytesOut, clock_.Now());
}

void RequestMetrics::Finished(std::chrono::nanoseconds duration, std::uint64_t bytesIn, std::uint64_t bytesOut,
                              core::Clock::TimePoint machineNow) {
  const std::int64_t second = machineClock_ ? SecondAt(machineNow) : SecondNow();
  const int bucket = BucketOf(duration);
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  ++total_;
  durationSum_ += duration;
  bytesIn_ += bytesIn;
  bytesOut_ += bytesOut;
  ++buckets_[bucket];
  auto& slot = slots_[second % kRateWindowSeconds];
  if (slot.second != second) slot = Slot{second, 0};
  ++slot.count;
}

std::optional<std::chrono::nanoseconds> RequestMetrics::Percentile(const Buckets& buckets, std::uint64_t total,
                                                                   double q) {
  if (total == 0) return std::nullopt;
  const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total)));
  std::uint64_t seen = 0;
  for (int i = 0; i < kDurationBuckets; ++i) {
    seen += buckets[i];
    if (seen >= rank) return BucketUpperEdge(i);
  }
  return BucketUpperEdge(kDurationBuckets - 1);
}

void RequestMetrics::AddTo(MetricsSnapshot& s, Buckets& buckets) const {
  const std::int64_t now = SecondNow();
  s.inFlight += inFlight_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  s.requestsTotal += total_;
  s.durationSum += durationSum_;
  s.bytesIn += bytesIn_;
  s.bytesOut += bytesOut_;
  for (int i = 0; i < kDurationBuckets; ++i) buckets[i] += buckets_[i];
  std::uint64_t last1 = 0;
  std::uint64_t last5 = 0;
  for (const auto& slot : slots_) {
    if (slot.second < 0 || slot.second > now) continue;
    const std::int64_t age = now - slot.second;
    if (age < 60) last1 += slot.count;
    if (age < kRateWindowSeconds) last5 += slot.count;
  }
  s.rate1m += static_cast<double>(last1) / 60.0;
  s.rate5m += static_cast<double>(last5) / kRateWindowSeconds;
}

MetricsSnapshot RequestMetrics::Snapshot() const { return Combined({this}); }

MetricsSnapshot RequestMetrics::Combined(const std::vector<const RequestMetrics*>& all) {
  MetricsSnapshot s;
  Buckets buckets{};
  for (const RequestMetrics* m : all) m->AddTo(s, buckets);
  s.p50 = Percentile(buckets, s.requestsTotal, 0.50);
  s.p90 = Percentile(buckets, s.requestsTotal, 0.90);
  s.p99 = Percentile(buckets, s.requestsTotal, 0.99);
  return s;
}

}  // namespace lumo::httpext
