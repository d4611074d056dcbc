#include "httpext/request_metrics.h"

#include <algorithm>
#include <cmath>

namespace lumo::httpext {
namespace {

constexpr double kFirstEdgeNs = 1000;  // 1 µs
constexpr double kStepsPerOctave = 16;

int BucketOf(std::chrono::nanoseconds d) {
  const double ns = static_cast<double>(d.count());
  if (ns <= kFirstEdgeNs) return 0;
  const int i = static_cast<int>(std::ceil(std::log2(ns / kFirstEdgeNs) * kStepsPerOctave - 1e-9));
  return std::min(i, RequestMetrics::kDurationBuckets - 1);
}

}  // namespace

RequestMetrics::RequestMetrics(core::Clock& clock) : clock_(clock), start_(clock.Now()) {}

std::chrono::nanoseconds RequestMetrics::BucketUpperEdge(int i) {
  return std::chrono::nanoseconds(std::llround(kFirstEdgeNs * std::exp2(i / kStepsPerOctave)));
}

std::int64_t RequestMetrics::SecondNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count();
}

void RequestMetrics::Started() { inFlight_.fetch_add(1, std::memory_order_relaxed); }

void RequestMetrics::Finished(std::chrono::nanoseconds duration, std::uint64_t bytesIn, std::uint64_t bytesOut) {
  const std::int64_t second = SecondNow();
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
