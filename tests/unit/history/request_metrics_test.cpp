#include "httpext/request_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "manual_clock.h"

namespace lumo::httpext {
namespace {

using namespace std::chrono_literals;
using lumo::testing::ManualClock;

// ExpectNearestRankWithinABucket checks p50, p90 and p99 against the sorted durations: each is
// the nearest-rank value (the ceil(q * n)-th smallest) or at most one bucket, 2^(1/16), above it.
void ExpectNearestRankWithinABucket(const std::vector<std::chrono::nanoseconds>& sorted, const MetricsSnapshot& s) {
  const struct {
    double q;
    std::optional<std::chrono::nanoseconds> got;
  } cases[] = {{0.50, s.p50}, {0.90, s.p90}, {0.99, s.p99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    const auto truth = sorted[static_cast<std::size_t>(std::ceil(c.q * static_cast<double>(sorted.size()))) - 1];
    ASSERT_TRUE(c.got.has_value());
    EXPECT_GE(*c.got, truth);
    EXPECT_LE(static_cast<double>(c.got->count()), std::ceil(static_cast<double>(truth.count()) * std::exp2(1.0 / 16)));
  }
}

TEST(RequestMetrics, BucketsGrowByASixteenthOfAnOctaveFromOneMicrosecond) {
  EXPECT_EQ(RequestMetrics::BucketUpperEdge(0), 1us);
  EXPECT_EQ(RequestMetrics::BucketUpperEdge(16), 2us);
  EXPECT_EQ(RequestMetrics::BucketUpperEdge(160), 1024us);
  EXPECT_EQ(RequestMetrics::BucketUpperEdge(8), std::chrono::nanoseconds(1414));  // 1000 * sqrt(2)
  EXPECT_EQ(RequestMetrics::BucketUpperEdge(1), std::chrono::nanoseconds(1044));  // 1000 * 2^(1/16)
  // The last bucket ends past a quarter of an hour: longer requests all fall in it.
  EXPECT_GT(RequestMetrics::BucketUpperEdge(RequestMetrics::kDurationBuckets - 1), std::chrono::minutes(15));
}

// A duration's bucket is the first whose edge, 1 µs * 2^(i/16), is not below it: checked against
// that formula itself near every edge, over the first 200 µs one by one, and at random over
// seconds to hours.
TEST(RequestMetrics, ABucketIsTheFirstWhoseEdgeIsNotBelowTheDuration) {
  const auto byFormula = [](std::int64_t ns) {
    if (ns <= 1000) return 0;
    const double i = std::ceil(std::log2(static_cast<double>(ns) / 1000) * 16 - 1e-9);
    return static_cast<int>(std::min<double>(i, RequestMetrics::kDurationBuckets - 1));
  };
  std::vector<std::int64_t> durations = {-5, 0, 1, 999, 1000, 1001, std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t ns = 0; ns <= 200'000; ++ns) durations.push_back(ns);
  for (int i = 0; i < RequestMetrics::kDurationBuckets + 20; ++i) {
    const double edge = 1000 * std::exp2(i / 16.0);
    for (std::int64_t d = -3; d <= 3; ++d) durations.push_back(static_cast<std::int64_t>(edge) + d);
  }
  std::mt19937_64 random(20261218);
  std::uniform_real_distribution<double> exponent(3, 13.5);  // 1 µs to about 9 hours
  for (int i = 0; i < 200'000; ++i) durations.push_back(static_cast<std::int64_t>(std::pow(10, exponent(random))));
  for (const std::int64_t ns : durations) {
    ASSERT_EQ(RequestMetrics::BucketOf(std::chrono::nanoseconds(ns)), byFormula(ns)) << ns << " ns";
  }
}

// Durations spread over six decades, drawn the same way on every run: every percentile is the
// sorted list's nearest-rank value or at most one bucket (2^(1/16), 4.4 %) above it.
TEST(RequestMetrics, PercentilesOfWidelySpreadDurationsAreWithinAFewPercent) {
  ManualClock clock;
  RequestMetrics m(clock);
  std::mt19937_64 random(20261217);
  std::lognormal_distribution<double> spread(std::log(2e6), 2.5);  // median 2 ms, in ns
  std::vector<std::chrono::nanoseconds> durations;
  for (int i = 0; i < 5000; ++i) {
    const auto d = std::chrono::nanoseconds(static_cast<std::int64_t>(std::clamp(spread(random), 1e3, 6e11)));
    durations.push_back(d);
    m.Started();
    m.Finished(d, 0, 0);
  }
  std::sort(durations.begin(), durations.end());
  ExpectNearestRankWithinABucket(durations, m.Snapshot());
}

TEST(RequestMetrics, PercentilesAreWithinOneBucketAboveTheTrueValue) {
  ManualClock clock;
  RequestMetrics m(clock);
  EXPECT_FALSE(m.Snapshot().p50.has_value());
  // 1 ms to 200 ms, and one slow outlier; shuffled so that order cannot matter.
  std::vector<std::chrono::nanoseconds> durations;
  for (int i = 1; i <= 200; ++i) durations.push_back(std::chrono::milliseconds(i));
  durations.push_back(30s);
  std::reverse(durations.begin(), durations.end());
  std::rotate(durations.begin(), durations.begin() + 77, durations.end());
  for (auto d : durations) {
    m.Started();
    m.Finished(d, 0, 0);
  }
  auto sorted = durations;
  std::sort(sorted.begin(), sorted.end());
  const auto s = m.Snapshot();
  ExpectNearestRankWithinABucket(sorted, s);
  EXPECT_EQ(s.requestsTotal, 201u);
  EXPECT_EQ(s.durationSum, 30s + std::chrono::milliseconds(200 * 201 / 2));
}

TEST(RequestMetrics, InFlightAndBytes) {
  ManualClock clock;
  RequestMetrics m(clock);
  m.Started();
  m.Started();
  m.Finished(1ms, 10, 2048);
  auto s = m.Snapshot();
  EXPECT_EQ(s.inFlight, 1);
  EXPECT_EQ(s.requestsTotal, 1u);
  EXPECT_EQ(s.bytesIn, 10u);
  EXPECT_EQ(s.bytesOut, 2048u);
  m.Finished(1ms, 5, 1);
  s = m.Snapshot();
  EXPECT_EQ(s.inFlight, 0);
  EXPECT_EQ(s.bytesIn, 15u);
  EXPECT_EQ(s.bytesOut, 2049u);
}

TEST(RequestMetrics, CombinedCountsAsOneCounterOfEveryRequestWould) {
  ManualClock clock;
  RequestMetrics web(clock), api(clock), one(clock);
  // web has the fast requests, api the slow ones: a percentile of the two together is neither
  // one's own. one counts them all, as the combined figures must.
  for (int i = 1; i <= 90; ++i) {
    for (RequestMetrics* m : {&web, &one}) {
      m->Started();
      m->Finished(std::chrono::milliseconds(i), 1, 100);
    }
  }
  clock.Advance(90s);
  for (int i = 1; i <= 10; ++i) {
    for (RequestMetrics* m : {&api, &one}) {
      m->Started();
      m->Finished(std::chrono::seconds(i), 7, 3);
    }
  }
  api.Started();
  one.Started();
  const auto combined = RequestMetrics::Combined({&web, &api});
  const auto want = one.Snapshot();
  EXPECT_EQ(combined.requestsTotal, 100u);
  EXPECT_EQ(combined.inFlight, 1);
  EXPECT_EQ(combined.bytesIn, 90u + 70u);
  EXPECT_EQ(combined.bytesOut, 9000u + 30u);
  EXPECT_EQ(combined.durationSum, want.durationSum);
  EXPECT_DOUBLE_EQ(combined.rate1m, 10.0 / 60);  // web's requests are 90 s old
  EXPECT_DOUBLE_EQ(combined.rate5m, 100.0 / 300);
  EXPECT_EQ(combined.p50, want.p50);
  EXPECT_EQ(combined.p90, want.p90);
  EXPECT_EQ(combined.p99, want.p99);
  // Nearest rank over the 100 durations: the 50th is 50 ms, the 99th is 9 s.
  EXPECT_GE(*combined.p50, 50ms);
  EXPECT_LT(*combined.p50, 60ms);
  EXPECT_GE(*combined.p99, 9s);
  EXPECT_LT(*combined.p99, 11s);
  EXPECT_FALSE(RequestMetrics::Combined({}).p50.has_value());
}

TEST(RequestMetrics, RatesCountTheLastMinuteAndTheLastFiveMinutes) {
  ManualClock clock;
  RequestMetrics m(clock);
  const auto finish = [&](int n) {
    for (int i = 0; i < n; ++i) {
      m.Started();
      m.Finished(1ms, 0, 0);
    }
  };
  finish(60);           // at 0 s
  clock.Advance(30s);
  finish(30);           // at 30 s
  const struct {
    std::chrono::seconds advance;
    double rate1m;
    double rate5m;
  } steps[] = {
      {0s, 90.0 / 60, 90.0 / 300},
      {29s, 90.0 / 60, 90.0 / 300},   // at 59 s both batches are within the minute
      {1s, 30.0 / 60, 90.0 / 300},    // at 60 s the first is a minute old
      {239s, 0, 90.0 / 300},          // at 299 s
      {1s, 0, 30.0 / 300},            // at 300 s the first is five minutes old
      {30s, 0, 0},
  };
  for (const auto& step : steps) {
    clock.Advance(step.advance);
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
    const auto s = m.Snapshot();
    EXPECT_DOUBLE_EQ(s.rate1m, step.rate1m);
    EXPECT_DOUBLE_EQ(s.rate5m, step.rate5m);
  }
  // A second five minutes on reuses the first one's slot without counting it again.
  clock.Advance(270s);  // 600 s
  finish(6);
  EXPECT_DOUBLE_EQ(m.Snapshot().rate1m, 6.0 / 60);
  EXPECT_DOUBLE_EQ(m.Snapshot().rate5m, 6.0 / 300);
  EXPECT_EQ(m.Snapshot().requestsTotal, 96u);
}

}  // namespace
}  // namespace lumo::httpext
