#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/session_watchers.h"
#include "logging/logger.h"

namespace lumo::client {
namespace {

using namespace std::chrono_literals;

TEST(IsTunnelStatusErrorAllowedToRetry, RefusalsAndInactiveAreFinal) {
  EXPECT_FALSE(IsTunnelStatusErrorAllowedToRetry(ErrTunnelNotActive()));
  EXPECT_FALSE(IsTunnelStatusErrorAllowedToRetry(core::Error("Forbidden: no access")));
  EXPECT_FALSE(IsTunnelStatusErrorAllowedToRetry(core::Error("x: AuthorizationRequired")));
  EXPECT_TRUE(IsTunnelStatusErrorAllowedToRetry(core::Error("Tunnel not active")));  // text alone is not the error
  EXPECT_TRUE(IsTunnelStatusErrorAllowedToRetry(core::Error("forbidden")));
  EXPECT_TRUE(IsTunnelStatusErrorAllowedToRetry(core::Error("Get \"x\": connection refused")));
}

TEST(SessionTerminationHandlerDeathTest, EndsTheProgramWhenTimeRunsOut) {
  EXPECT_EXIT(
      {
        logging::SetLayout(logging::Layout::PlainText);
        SessionTerminationHandler h(30ms);
        h.Start();
        std::this_thread::sleep_for(5s);
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"Session closed\"");
}

TEST(SessionTerminationHandler, StopBeforeTheLimitAndRepeatedStopsReturn) {
  SessionTerminationHandler h(200ms);
  h.Start();
  h.Start();  // a second start does nothing
  h.Stop();
  h.Stop();
  std::this_thread::sleep_for(300ms);  // the process is still here
  SessionTerminationHandler unlimited(0s);
  unlimited.Start();
  unlimited.Stop();
  SUCCEED();
}

TEST(TunnelStatusHandler, FourFailuresThenSuccessResetTheCount) {
  std::atomic<int> calls{0};
  TunnelStatusHandler h(
      [&](std::int64_t id) -> core::Result<bool> {
        EXPECT_EQ(id, 42);
        const int n = calls.fetch_add(1);
        if (n == 4) return true;  // fifth check succeeds; the four failures around it are tolerated
        return core::Fail("Get \"http://x\": connection refused");
      },
      42, 5ms);
  h.Start();
  while (calls.load() < 9) std::this_thread::sleep_for(1ms);
  h.Stop();
  const int seen = calls.load();
  std::this_thread::sleep_for(30ms);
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
          TunnelStatusHandler h(c.reader, 1, 5ms);
          h.Start();
          std::this_thread::sleep_for(5s);
        },
        testing::ExitedWithCode(1), std::string("level=fatal msg=\"") + c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace lumo::client
