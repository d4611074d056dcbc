// The retrying transport: its decision table, its waits (recorded, and once measured for
// real), "Retry-After", RETRY_MAX, the giving-up errors and the records it logs.
#include "api/retry_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "api/cancel.h"
#include "api/client.h"
#include "api/curl_transport.h"
#include "api/transport_logger.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "status_matchers.h"

namespace lumo::api {
namespace {

using lumo::testing::FailsWith;
using lumo::testing::FailsWithKind;
using lumo::testing::IsOk;
using lumo::testing::LogCapture;
using lumo::testing::LogRecord;
using lumo::testing::LoopbackServer;
using lumo::testing::ScriptedAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// RecordedWaits stands in for the sleep: it notes each wait and returns at once.
struct RecordedWaits {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;

  // The returned policy points back at this object, which must outlive any client using it; the
  // tests declare it before the client for that reason. Returning true reports a wait that ran its
  // full course, so the transport goes on to the next attempt.
  RetryPolicy Policy(std::int64_t retryMax = 2) {
    RetryPolicy policy;
    policy.retryMax = retryMax;
    policy.sleep = [this](std::chrono::nanoseconds wait, const CancelSignal*) {
      std::lock_guard lock(mu);
      waits.push_back(wait);
      return true;
    };
    return policy;
  }
};

// Puts the retrying transport around a real curl transport, so every attempt crosses an actual
// socket and only the waits are replaced. The result of New is dereferenced unchecked, so the URL
// has to be one that New accepts.
std::unique_ptr<Client> RetryingClient(const std::string& url, RetryPolicy policy) {
  auto client = New(url, {WithTransport(RetryTransport(std::move(policy), std::make_shared<CurlTransport>(
                                                                              CurlTransportOptions{.keepAlive = true})))});
  return std::move(*client);
}

// Sets an environment variable for one scope, or unsets it when value is null, and puts the
// earlier state back at the end. The name is kept as a pointer, so it must outlive the object, as
// a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may no longer hold it after
    // setenv. An empty old_ means the variable was not set.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Among answers, 429, status 0 and the 5xx codes listed are retried, except 501. Among errors, the
// two without a kind are retried, while those marked as certificate, scheme, redirect or cancel
// errors are final, since another attempt would end the same way.
TEST(ShouldRetry, FollowsTheDecisionTable) {
  const std::pair<int, bool> statuses[] = {{200, false}, {204, false}, {301, false}, {400, false}, {401, false},
                                           {404, false}, {429, true},  {0, true},     {500, true},  {501, false},
                                           {502, true},  {503, true},  {504, true},   {599, true}};
  for (const auto& [status, retry] : statuses) {
    Response response{.StatusCode = status};
    EXPECT_EQ(ShouldRetry(&response, nullptr), retry) << status;
  }
  const std::pair<core::Error, bool> errors[] = {
      {core::Error("Couldn't connect to server"), true},
      {core::Error("Operation timed out"), true},
      {core::Error("SSL certificate problem: unable to get local issuer certificate", kErrUntrustedCertificate), false},
      {core::Error("Protocol \"ftp\" not supported", kErrUnsupportedScheme), false},
      {core::Error("Number of redirects hit maximum amount", kErrRedirectLimit), false},
      {core::Error("request cancelled", kErrCancelled), false},
  };
  for (const auto& [error, retry] : errors) EXPECT_EQ(ShouldRetry(nullptr, &error), retry) << error.Text();
}

TEST(RetryWait, DoublesFromOneSecondUpToThirtyOrFollowsRetryAfter) {
  const RetryPolicy policy;
  const std::chrono::nanoseconds doubling[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t i = 0; i < std::size(doubling); ++i) {
    // Attempts count from 1, hence i + 1. The fifth wait is 16 s; the sixth would be 32 s and is
    // cut to 30 s.
    EXPECT_EQ(RetryWait(policy, static_cast<std::int64_t>(i) + 1, nullptr), doubling[i]) << i + 1;
  }
  // Doubling this often would overflow any 64-bit count, so the cap has to hold without computing
  // the full power.
  EXPECT_EQ(RetryWait(policy, 1'000'000, nullptr), 30s);

  struct Case {
    int status;
    std::vector<std::string> retryAfter;
    std::chrono::nanoseconds wait;
  };
  // The header counts only for 429 and 503, and the first of several values wins. Text, a negative
  // number or an HTTP date is ignored, and the wait falls back to the doubling rule.
  const Case cases[] = {
      {429, {"5"}, 5s},
      {503, {"120"}, 120s},  // no 30-second cap for the service's own request
      {503, {"0"}, 0s},
      {503, {"7", "9"}, 7s},
      {503, {"soon"}, 2s},
      {503, {"-5"}, 2s},
      {503, {"Wed, 21 Oct 2015 07:28:00 GMT"}, 2s},
      {500, {"5"}, 2s},
      {502, {"5"}, 2s},
  };
  for (const auto& c : cases) {
    Response response{.StatusCode = c.status};
    for (const auto& value : c.retryAfter) response.Headers.Add("Retry-After", value);
    // Attempt 2 makes the fallback 2 s, a value that none of the headers asks for, so the two
    // sources of a wait cannot be confused.
    EXPECT_EQ(RetryWait(policy, 2, &response), c.wait) << c.status << " " << c.retryAfter.front();
  }
  Response absurd{.StatusCode = 429};
  absurd.Headers.Set("Retry-After", "99999999999999999999999");
  // The number does not fit in 64 bits and must end as a very long wait, not wrap round to a short
  // or negative one. Nanoseconds in 64 bits reach about 292 years, so 200 is a bound that a
  // clamped value still passes.
  EXPECT_GT(RetryWait(policy, 1, &absurd), std::chrono::hours(24 * 365 * 200));
}

// The whole value must be a number: "3x" gives the default 2, not 3. A negative number is kept as
// it is here, and the transport treats it as no retries.
TEST(DefaultRetryPolicy, ReadsRetryMaxWithTwoAsDefault) {
  const std::pair<const char*, std::int64_t> cases[] = {{nullptr, 2}, {"0", 0}, {"5", 5}, {"-1", -1}, {"garbage", 2},
                                                        {"", 2},      {"3x", 2}};
  for (const auto& [value, retryMax] : cases) {
    ScopedEnv env("RETRY_MAX", value);
    EXPECT_EQ(DefaultRetryPolicy().retryMax, retryMax) << (value ? value : "(unset)");
  }
}

// A retryMax of 2 allows two retries after the first attempt, so three requests with two waits
// between them. The start of the request is logged once, not per attempt, and the third 503 brings
// no retry record, only the error.
TEST(RetryTransport, GivesUpAfterThreeServiceUnavailableAnswers) {
  LoopbackServer server;
  for (int i = 0; i < 3; ++i) server.Answer({.status = 503, .body = "busy"});
  RecordedWaits waits;
  LogCapture logs;
  auto client = RetryingClient(server.URL(), waits.Policy());
  const std::string url = server.URL() + "/v1/internal/cli";
  EXPECT_THAT(client->InternalCli.CurrentUser(),
              FailsWith("Get \"" + url + "\": GET " + url + " giving up after 3 attempt(s)"));
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_THAT(waits.waits, ElementsAre(1s, 2s));
  EXPECT_THAT(logs.Records(), ElementsAre(LogRecord{"debug", "[DEBUG] GET " + url},
                                          LogRecord{"debug", "[DEBUG] GET " + url + " (status: 503): retrying in 1s (2 left)"},
                                          LogRecord{"debug", "[DEBUG] GET " + url + " (status: 503): retrying in 2s (1 left)"}));
}

TEST(RetryTransport, RetryMaxZeroOrLessMeansOneAttempt) {
  // A negative limit must act like zero: the first attempt is still made, and no wait follows it.
  for (const std::int64_t retryMax : {0, -3}) {
    LoopbackServer server;
    server.Answer({.status = 503});
    RecordedWaits waits;
    auto client = RetryingClient(server.URL(), waits.Policy(retryMax));
    EXPECT_THAT(client->System.GetSettings(), FailsWith(HasSubstr(" giving up after 1 attempt(s)")));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(waits.waits.empty());
  }
}

TEST(RetryTransport, HonoursRetryAfterThenHandsBackTheAnswer) {
  LoopbackServer server;
  server.Answer({.status = 429, .headers = {{"Retry-After", "5"}}, .body = "slow down"});
  server.Answer({.status = 200, .body = R"({"version": "2.0.0"})"});
  RecordedWaits waits;
  auto client = RetryingClient(server.URL(), waits.Policy());
  auto settings = client->System.GetSettings();
  ASSERT_THAT(settings, IsOk());
  EXPECT_EQ(settings->Version, "2.0.0");
  // The doubling rule would have given 1 s for the first retry, so 5 s can only come from the
  // header.
  EXPECT_THAT(waits.waits, ElementsAre(5s));
}

// A final answer reaches the client's own error handling instead of the giving-up text. The JSON
// body becomes "code: error", and the plain one is quoted after "failed: ". Two requests for two
// calls show that neither was repeated, although 501 is a 5xx status.
TEST(RetryTransport, ClientErrorsAreNotRetried) {
  LoopbackServer server;
  server.Answer({.status = 401, .body = R"({"code": "AuthorizationRequired", "error": "no token"})"});
  server.Answer({.status = 501, .body = "not here"});
  RecordedWaits waits;
  auto client = RetryingClient(server.URL(), waits.Policy());
  EXPECT_THAT(client->InternalCli.CurrentUser(), FailsWith("AuthorizationRequired: no token"));
  EXPECT_THAT(client->InternalCli.CurrentUser(), FailsWith("failed: not here"));
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_TRUE(waits.waits.empty());
}

TEST(RetryTransport, RefusedConnectionIsTriedThreeTimesWithAnErrorRecordEach) {
  const std::string base = lumo::testing::RefusedURL();
  const std::string url = base + "/v1/connect";
  RecordedWaits waits;
  // Info level keeps the debug records for the start and the retries out, which leaves exactly one
  // error record for each of the three attempts.
  LogCapture logs(logging::Level::Info);
  auto client = RetryingClient(base, waits.Policy());
  const auto connect = client->Connect.Lumo(nullptr);
  ASSERT_FALSE(connect.has_value());
  EXPECT_THAT(connect.error().Text(), ::testing::StartsWith("Post \"" + url + "\": POST " + url +
                                                           " giving up after 3 attempt(s): "));
  // Each attempt logs its own transport error; the last one ends the giving-up text.
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, "error");
    EXPECT_THAT(record.msg, ::testing::StartsWith("POST " + url + " request failed: "));
    // Leaves out the first letter so that both "Connect" and "connect" match, whichever way curl
    // words the message.
    EXPECT_THAT(record.msg, HasSubstr("onnect"));
  }
  // Cuts the fixed prefix off the last record, so the cause is compared with what was really
  // logged and no curl message is written into the test.
  const std::string lastCause = records.back().msg.substr(("POST " + url + " request failed: ").size());
  EXPECT_THAT(connect.error().Text(), ::testing::EndsWith("giving up after 3 attempt(s): " + lastCause));
}

// The server reads the first request and then hangs up without a word, so curl reports an error
// and not a status. The second answer leaves the status at its default of 200.
TEST(RetryTransport, DroppedConnectionsAreRetried) {
  LoopbackServer server;
  server.Answer({.drop = true});
  server.Answer({.body = R"({"active": true})"});
  RecordedWaits waits;
  auto client = RetryingClient(server.URL(), waits.Policy());
  auto tunnel = client->InternalCli.GetTunnel(1);
  ASSERT_THAT(tunnel, IsOk());
  EXPECT_TRUE(tunnel->Active);
  EXPECT_THAT(waits.waits, ElementsAre(1s));
}

// The program's policy waits 1 s, 2 s ... up to 30 s (the recorded-wait tests show the
// sequence) and leaves the waiting itself to the transport: the cancellable sleep below.
TEST(DefaultRetryPolicy, WaitsFromOneToThirtySecondsWithTheTransportsSleep) {
  const RetryPolicy policy = DefaultRetryPolicy();
  EXPECT_EQ(policy.waitMin, 1s);
  EXPECT_EQ(policy.waitMax, 30s);
  EXPECT_FALSE(policy.sleep);
}

// WaitFor returns true when the time ran out and false when the signal was cancelled. The cancel
// may come before or during the long wait, and both orders must give false.
TEST(CancelSignal, AWaitRunsItsCourseOrEndsAtTheCancel) {
  CancelSignal signal;
  EXPECT_TRUE(signal.WaitFor(1ms));
  std::thread canceller([&] { signal.Cancel(); });
  EXPECT_FALSE(signal.WaitFor(24h));  // only the cancel ends this one
  canceller.join();
  EXPECT_TRUE(signal.Cancelled());
  EXPECT_FALSE(signal.WaitFor(24h));  // and it stays cancelled
}

TEST(RetryTransport, CancelEndsAWaitAtOnce) {
  LoopbackServer server;
  // A day's wait: only the cancel can end it within the test's run.
  server.Answer({.status = 503, .headers = {{"Retry-After", "86400"}}});
  auto cancel = std::make_shared<CancelSignal>();
  // This client uses the program's own policy, which sets no sleep, so the wait here is the real
  // one on the cancel signal. The signal is shared by the client and the cancelling thread.
  auto client = New(server.URL(), {WithRetryTransport(), WithCancel(cancel)});
  std::thread canceller([cancel] {
    // The pause lets the first 503 arrive, so that the cancel falls into the wait before the retry
    // and not into the request.
    std::this_thread::sleep_for(200ms);
    cancel->Cancel();
  });
  EXPECT_THAT((*client)->System.GetSettings(), FailsWithKind(kErrCancelled, HasSubstr("request cancelled")));
  canceller.join();
}

// The prefix decides the level. "[ERR] " with its space is removed and logs as an error; "[ERR]"
// without the space still logs as an error but stays in the text. "[DEBUG]" is kept, and a format
// without a prefix goes to debug.
TEST(TransportLogger, ErrorFormatsGoToErrorLevelWithoutThePrefix) {
  LogCapture logs;
  const TransportLogger logger;
  logger.Printf("[ERR] {} {} request failed: {}", "GET", "http://x", "boom");
  logger.Printf("[ERR]{}", "tight");
  logger.Printf("[DEBUG] {} {}", "GET", "http://x");
  logger.Printf("plain {}", 1);
  // Info takes no part in the prefix rule: its text goes to the logger at info level unchanged.
  logger.Info("forwarded {}", "as is");
  EXPECT_THAT(logs.Records(), ElementsAre(LogRecord{"error", "GET http://x request failed: boom"},
                                          LogRecord{"error", "[ERR]tight"},
                                          LogRecord{"debug", "[DEBUG] GET http://x"}, LogRecord{"debug", "plain 1"},
                                          LogRecord{"info", "forwarded as is"}));
}

// The level has to filter what Printf sends on, so the debug text never reaches the sink, while
// the error passes at the same setting.
TEST(TransportLogger, DebugRecordsAreSilentAtInfo) {
  LogCapture logs(logging::Level::Info);
  TransportLogger().Printf("[DEBUG] {}", "hidden");
  TransportLogger().Printf("[ERR] {}", "shown");
  EXPECT_THAT(logs.Records(), ElementsAre(LogRecord{"error", "shown"}));
}

}  // namespace
}  // namespace lumo::api
