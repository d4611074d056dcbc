#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "client/session_watchers.h"
#include "logging/logger.h"
#include "manual_clock.h"

namespace lumo::client {
namespace {

using namespace std::chrono_literals;
using lumo::testing::ManualClock;

TEST(IsTunnelStatusErrorAllowedToRetry, RefusalsAndInactiveAreFinal) {
  EXPECT_FALSE(IsTunnelStatusErrorAllowedToRetry(ErrTunnelNotActive()));
  EXPECT_FALSE(IsTunnelStatusErrorAllowedToRetry(core::Error("Forbidden: no access")));
  EXPECT_FALSE(IsTunnelStatusErrorAllowedToRetry(core::Error("x: AuthorizationRequired")));
  EXPECT_TRUE(IsTunnelStatusErrorAllowedToRetry(core::Error("Tunnel not active")));  // text alone is not the error
  EXPECT_TRUE(IsTunnelStatusErrorAllowedToRetry(core::Error("forbidden")));
  EXPECT_TRUE(IsTunnelStatusErrorAllowedToRetry(core::Error("Get \"x\": connection refused")));
}

// The child runs on a clock of its own: one nanosecond short of the limit it is still alive
// (it says so), at the limit it ends.
TEST(SessionTerminationHandlerDeathTest, EndsTheProgramWhenTimeRunsOut) {
  EXPECT_EXIT(
      {
        logging::SetLayout(logging::Layout::PlainText);
        ManualClock clock;
        SessionTerminationHandler h(30min, EndProgram, clock);
        h.Start();
        if (!clock.AwaitSleepers(1)) std::_Exit(3);
        clock.Advance(30min - 1ns);
        if (!clock.AwaitSleepers(1)) std::_Exit(3);
        std::fputs("still running\n", stderr);
        clock.Advance(1ns);
        (void)clock.AwaitSleepers(1);  // never: the watcher ends the program first
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "still running\n(.|\n)*level=fatal msg=\"Session closed\"");
}

TEST(SessionTerminationHandler, StopBeforeTheLimitEndsTheWatcher) {
  ManualClock clock;
  SessionTerminationHandler h(200ms, EndProgram, clock);
  h.Start();
  h.Start();  // a second start does nothing
  ASSERT_TRUE(clock.AwaitSleepers(1));
  h.Stop();
  EXPECT_EQ(clock.Sleepers(), 0u) << "Stop returned before the watcher ended";
  h.Stop();
  clock.Advance(1h);  // nothing is left to end the program
  SessionTerminationHandler unlimited(0s, EndProgram, clock);
  unlimited.Start();
  EXPECT_EQ(clock.Sleepers(), 0u) << "no limit, no watcher";
  unlimited.Stop();
}

TEST(TunnelStatusHandler, ChecksOncePerPeriodAndASuccessResetsTheFailures) {
  ManualClock clock;
  std::atomic<int> calls{0};
  TunnelStatusHandler h(
      [&](std::int64_t id) -> core::Result<bool> {
        EXPECT_EQ(id, 42);
        const int n = calls.fetch_add(1);
        if (n == 4) return true;  // fifth check succeeds; the four failures around it are tolerated
        return core::Fail("Get \"http://x\": connection refused");
      },
      42, EndProgram, 5s, clock);
  h.Start();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(5s - 1ns);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_EQ(calls.load(), 0) << "a check before the first period was over";
  clock.Advance(1ns);
  // Four failures, the success, four failures: one more would end the program.
  for (int n = 1; n <= 9; ++n) {
    ASSERT_TRUE(clock.AwaitSleepers(1)) << "check " << n << " never finished";
    EXPECT_EQ(calls.load(), n);
    if (n < 9) clock.Advance(5s);
  }
  h.Stop();
  EXPECT_EQ(clock.Sleepers(), 0u);
  const int seen = calls.load();
  clock.Advance(1h);
  EXPECT_EQ(calls.load(), seen);  // no check after Stop returned
  EXPECT_EQ(seen, 9);
}

TEST(TunnelStatusHandlerDeathTest, EndsTheProgram) {
  const struct {
    const char* name;
    TunnelActiveReader reader;
    const char* message;
  } cases[] = {
      {"inactive", [](std::int64_t) -> core::Result<bool> { return false; }, "Tunnel not active"},
      {"forbidden", [](std::int64_t) -> core::Result<bool> { return core::Fail("Forbidden: tunnel of another user"); },
       "Forbidden: tunnel of another user"},
      {"fifth failure",
       [n = 0](std::int64_t) mutable -> core::Result<bool> { return core::Fail("failed check " + std::to_string(++n)); },
       "failed check 5\""},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          logging::SetLayout(logging::Layout::PlainText);
          ManualClock clock;
          TunnelStatusHandler h(c.reader, 1, EndProgram, 5s, clock);
          h.Start();
          for (int i = 0; i < 5; ++i) {
            if (!clock.AwaitSleepers(1)) std::_Exit(3);
            clock.Advance(5s);
          }
          (void)clock.AwaitSleepers(1);  // the fifth check at the latest ends the program
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), std::string("level=fatal msg=\"") + c.message)
        << c.name;
  }
}

// In a run of several tunnels the reason goes to the tunnel's own end, and the program goes on.
TEST(SessionWatchers, AnEndOfTheirOwnTakesTheReasonInsteadOfTheProgram) {
  std::mutex mu;
  std::vector<std::string> reasons;
  const WatcherEnd record = [&](core::Error e) {
    std::lock_guard lock(mu);
    reasons.push_back(e.Text());
  };
  ManualClock clock;
  SessionTerminationHandler session(2s, record, clock);
  TunnelStatusHandler status([](std::int64_t) -> core::Result<bool> { return false; }, 1, record, 5s, clock);
  session.Start();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  status.Start();
  ASSERT_TRUE(clock.AwaitSleepers(2));
  clock.Advance(2s);
  ASSERT_TRUE(clock.AwaitSleepers(2));
  clock.Advance(3s);
  ASSERT_TRUE(clock.AwaitSleepers(2));
  session.Stop();
  status.Stop();
  std::lock_guard lock(mu);
  EXPECT_THAT(reasons, ::testing::UnorderedElementsAre("Session closed", "Session closed", "Tunnel not active"));
}

}  // namespace
}  // namespace lumo::client
