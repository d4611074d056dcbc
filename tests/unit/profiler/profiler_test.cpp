// The profiling endpoint, started as `--pprof` starts it, answered over loopback.
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "front/test_support.h"
#include "profiler/profiler.h"

namespace lumo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Response;

// The endpoint lives until the process ends, as in the program: one per test binary.
int EndpointPort() {
  static const int port = [] {
    const int chosen = testing::FreePort();
    ::setenv("PROFILER_PORT", std::to_string(chosen).c_str(), 1);
    auto* loop = new testing::Loop();  // never stopped, like the endpoint
    profiler::CheckAndStart(true, loop->ioc);
    return chosen;
  }();
  return port;
}

std::optional<Response> Get(std::string_view target, std::string_view host, std::string_view method = "GET",
                            std::string_view body = {}) {
  std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);
  if (!body.empty()) raw += fmt::format("Content-Length: {}\r\n", body.size());
  return testing::Get(fmt::format("127.0.0.1:{}", EndpointPort()), raw + "\r\n" + std::string(body));
}

TEST(Profiler, AnswersOnlyItsOwnLoopbackHost) {
  const int port = EndpointPort();
  struct Case {
    std::string target, host;
    int want;
  };
  const std::vector<Case> cases = {
      {"/debug/pprof/", fmt::format("127.0.0.1:{}", port), 200},
      {"/debug/pprof/", fmt::format("localhost:{}", port), 200},
      {"/debug/pprof/threads", fmt::format("LocalHost:{}", port), 200},
      {"/debug/pprof/", "evil.example", 403},
      {"/debug/pprof/threads", fmt::format("evil.example:{}", port), 403},
      {"/debug/pprof/heap", fmt::format("127.0.0.1:{}", port + 1), 403},
      {"/debug/pprof/", "127.0.0.1", 403},
      {"/debug/pprof/", fmt::format("127.0.0.1.evil.example:{}", port), 403},
      // An absolute target names the host; the Host field does not override it.
      {"http://evil.example/debug/pprof/", fmt::format("127.0.0.1:{}", port), 403},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target, c.host);
    ASSERT_TRUE(r.has_value()) << c.host;
    EXPECT_EQ(r->result_int(), c.want) << c.target << " Host: " << c.host;
    if (c.want == 403) {
      EXPECT_THAT(r->body(), Not(HasSubstr("threads"))) << c.host;
    }
  }
  // Refused before any work: a CPU profile is not started for a foreign page.
  auto profile = Get("/debug/pprof/profile?seconds=1", "evil.example");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->result_int(), 403);
}

TEST(Profiler, RoutesAndTheirRefusals) {
  const std::string host = fmt::format("localhost:{}", EndpointPort());
  struct Case {
    std::string target;
    int want;
    std::string bodyStart;
  };
  const std::vector<Case> cases = {
      {"/debug/pprof/", 200, "<html>"},
      {"/debug/pprof/threads", 200, "threads: "},
      {"/debug/pprof/heap", 200, "# allocator statistics\n"},
      {"/debug/pprof/trace", 501, "execution traces are not recorded"},
      {"/debug/pprof/nothing", 404, "Unknown profile\n"},
      {"/elsewhere", 404, "404 page not found\n"},
      {"/debug/pprof/profile?seconds=0", 400, "Bad Request"},
      {"/debug/pprof/profile?seconds=1x", 400, "Bad Request"},
      {"/debug/pprof/symbol", 200, "num_symbols: 1\n"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target, host);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->result_int(), c.want) << c.target;
    EXPECT_THAT(r->body(), StartsWith(c.bodyStart)) << c.target;
  }
  // The symbol protocol: addresses in, "address name" lines out; the C library's own symbol
  // table names the function independently of this program.
  const auto address = reinterpret_cast<std::uintptr_t>(&::getpid);
  auto symbols = Get("/debug/pprof/symbol", host, "POST", fmt::format("{:#x}+0x1", address));
  ASSERT_TRUE(symbols.has_value());
  EXPECT_EQ(symbols->result_int(), 200);
  EXPECT_THAT(symbols->body(), StartsWith(fmt::format("{:#x} ", address)));
  EXPECT_THAT(symbols->body(), HasSubstr("getpid"));
}

}  // namespace
}  // namespace lumo
