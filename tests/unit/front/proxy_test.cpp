// The reverse proxy against local services that misbehave (scripted_service.h): what one
// visitor's service answer leaves on a pooled connection must never reach another visitor.
#include <atomic>

#include <gtest/gtest.h>

#include "front_fixture.h"
#include "scripted_service.h"

namespace lumo {
namespace {

using testing::Client;
using testing::Front;
using testing::Request;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;

// A complete answer of its own, as an attacker would plant it for the next visitor.
const std::string kForged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";

// ExpectOwnAnswer sends a GET for target on c and expects the service's answer to it.
void ExpectOwnAnswer(Client& c, const std::string& target, const std::string& attack) {
  c.Send(Request("GET", target));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value()) << attack << " then " << target;
  EXPECT_EQ(r->result_int(), 200) << attack << " then " << target;
  EXPECT_EQ(r->body(), target) << attack << " then " << target;
}

TEST(FrontProxyHostileService, BytesBeyondAnAnswerReachNoVisitor) {
  struct Case {
    const char* name;
    const char* method;
    Answer answer;
    int status;
    std::string body;  // what the attacker's own visitor gets
    bool bodyLater = false;  // the answer's body follows its head in a later write
  };
  const std::vector<Case> cases = {
      {"body after HEAD", "HEAD",
       {.bytes = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", kForged.size(), kForged)}, 200, ""},
      {"bytes past Content-Length", "GET", {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + kForged}, 200,
       "ok"},
      {"body after 204", "GET", {.bytes = "HTTP/1.1 204 No Content\r\n\r\n" + kForged}, 204, ""},
      {"body after 304", "GET", {.bytes = "HTTP/1.1 304 Not Modified\r\nContent-Length: 6\r\n\r\n" + kForged}, 304,
       ""},
      // A 1xx head ends where its blank line does, whatever length it claims.
      {"a length on 1xx", "GET",
       {.bytes = "HTTP/1.1 100 Continue\r\nContent-Length: 6\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" +
                 kForged},
       200, "ok"},
      {"an answer nobody asked for", "GET",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", .later = kForged}, 200, "ok"},
      // The body read on its own, where it may go straight into the copy buffer.
      {"bytes past Content-Length, after the head", "GET",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", .later = "ok" + kForged}, 200, "ok", true},
      {"bytes past a chunked body, after the head", "GET",
       {.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        .later = "2\r\nok\r\n0\r\n\r\n" + kForged},
       200, "ok", true},
  };
  for (const auto& c : cases) {
    ScriptedService service([&](std::string_view, std::string_view target) {
      if (target == "/attack") return c.answer;
      return Answer{.bytes = ScriptedService::Plain(target)};
    });
    Front f({}, service.Port());
    Client attacker(f.Address());
    attacker.Send(Request(c.method, "/attack"));
    if (c.bodyLater) {
      ASSERT_TRUE(service.WaitFor([&] { return service.requests >= 1; })) << c.name;
      ASSERT_TRUE(service.SendLater()) << c.name;
    }
    auto r = attacker.Read(std::string_view(c.method) == "HEAD");
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->result_int(), c.status) << c.name;
    EXPECT_EQ(r->body(), c.body) << c.name;
    if (!c.answer.later.empty() && !c.bodyLater) {
      ASSERT_TRUE(service.SendLater()) << c.name;
    }
    // The attacker's own connection, then two visitors after it (each on a connection of its
    // own, so on both of the front's loops), each get the answer to their own request.
    ExpectOwnAnswer(attacker, "/attacker-again", c.name);
    for (const char* target : {"/first-visitor", "/second-visitor"}) {
      Client visitor(f.Address());
      ExpectOwnAnswer(visitor, target, c.name);
    }
  }
}

TEST(FrontProxyHostileService, AnUpgradeAnsweredWithoutASwitchEndsTheVisitorConnection) {
  ScriptedService service([](std::string_view, std::string_view target) {
    return Answer{.bytes = ScriptedService::Plain(target)};
  });
  Front f({}, service.Port());
  Client c(f.Address());
  // A tunnel edge that saw the upgrade passes what follows on as raw bytes.
  c.Send(Request("GET", "/ws", {"Connection: Upgrade", "Upgrade: websocket"}) + Request("GET", "/smuggled"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), "/ws");
  EXPECT_EQ((*r)["Connection"], "close");
  EXPECT_TRUE(c.Closed());
  service.WaitFor([&] { return service.requests >= 1; });
  EXPECT_EQ(service.targets, std::vector<std::string>{"/ws"});
}

// A pooled connection keeps the field map of its last answer for the next one: a service's
// answer of many fields, or of one large field, leaves none of them on the next answer.
TEST(FrontProxyPool, AnAnswerCarriesNoFieldOfTheAnswerBeforeItOnTheSameConnection) {
  ScriptedService service([](std::string_view, std::string_view target) {
    if (target == "/many" || target == "/large") {
      std::string fields;
      if (target == "/many") {
        for (int i = 0; i < 40; ++i) fields += fmt::format("X-Left-{}: {}\r\n", i, i);
      } else {
        fields = "X-Left-Large: " + std::string(6000, 'v') + "\r\n";
      }
      return Answer{.bytes = fmt::format("HTTP/1.1 200 OK\r\n{}Content-Length: {}\r\n\r\n{}", fields,
                                         target.size(), target)};
    }
    return Answer{.bytes = ScriptedService::Plain(target)};
  });
  Front f({}, service.Port());
  Client c(f.Address());
  for (const char* target : {"/many", "/plain", "/large", "/plain"}) {
    c.Send(Request("GET", target));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->body(), target);
    std::size_t left = 0;
    for (const auto& field : *r) left += std::string(field.name_string()).starts_with("X-Left-") ? 1 : 0;
    EXPECT_EQ(left, std::string_view(target) == "/many" ? 40u : std::string_view(target) == "/large" ? 1u : 0u)
        << target;
  }
  EXPECT_EQ(service.accepted, 1) << "the answers came over one pooled connection";
}

TEST(FrontProxyPool, AConnectionTheServiceClosedIsNotReused) {
  // The service keeps no connection after its answer, without saying so.
  ScriptedService service([](std::string_view, std::string_view target) {
    return Answer{.bytes = ScriptedService::Plain(target), .close = true};
  });
  Front f({}, service.Port());
  Client c(f.Address());
  ExpectOwnAnswer(c, "/first", "a closing service");
  // Only once the close has reached the front's side is sending on it avoidable.
  ASSERT_TRUE(service.WaitFor([&] { return service.closedByService == 1; }));
  // A request that cannot be repeated must not be sent on the closed connection.
  c.Send(Request("POST", "/second", {}, "body"));
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), "/second");
  service.WaitFor([&] { return service.accepted == 2; });
  EXPECT_EQ(service.accepted, 2);
}

TEST(FrontProxyPool, AFreshConnectionResetBeforeTheAnswerRepeatsOnlyWhatIsSafeToRepeat) {
  // A service whose listen queue overflows resets connections it never accepted; the front
  // cannot tell that from a service that read the request, so only a repeatable one goes again.
  struct Case {
    std::string method, body;
    int status, requests;
  };
  for (const Case& t : {Case{"GET", "", 200, 2}, Case{"POST", "data", 502, 1}}) {
    std::atomic<int> seen = 0;
    ScriptedService service([&](std::string_view, std::string_view target) {
      return Answer{.bytes = ScriptedService::Plain(target), .reset = seen++ == 0};
    });
    Front f({}, service.Port());
    Client c(f.Address());
    c.Send(Request(t.method, "/reset-first", {}, t.body));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << t.method;
    EXPECT_EQ(r->result_int(), t.status) << t.method;
    if (t.status == 200) {
      EXPECT_EQ(r->body(), "/reset-first");
    } else {
      EXPECT_NE(r->body().find("reset by peer"), std::string::npos) << r->body();
    }
    ASSERT_TRUE(service.WaitFor([&] { return service.requests >= t.requests; })) << t.method;
    EXPECT_EQ(service.requests, t.requests) << t.method;
  }
}

TEST(FrontProxyPool, KeepsAtMostItsIdleLimitPerLoopAndReusesThem) {
  // Each of the front's two loops keeps 64 idle connections; the visitors alternate between
  // the loops, so 130 answers at once leave one connection too many on each.
  constexpr int kVisitors = 130;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  ScriptedService service([&](std::string_view, std::string_view target) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= kVisitors; });
    return Answer{.bytes = ScriptedService::Plain(target)};
  });
  Front f({}, service.Port());
  std::vector<std::unique_ptr<Client>> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    visitors.push_back(std::make_unique<Client>(f.Address()));
    visitors.back()->Send(Request("GET", fmt::format("/{}", i)));
  }
  for (int i = 0; i < kVisitors; ++i) {
    auto r = visitors[i]->Read();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->body(), fmt::format("/{}", i));
  }
  ASSERT_TRUE(service.WaitFor([&] { return service.endedByFront >= 2; }));
  // The ones kept serve the next requests, from either loop: no new connection.
  for (int i = 0; i < 4; ++i) ExpectOwnAnswer(*visitors[i], "/again", "after the burst");
  service.WaitFor([&] { return service.requests == kVisitors + 4; });
  EXPECT_EQ(service.accepted, kVisitors);
  EXPECT_EQ(service.endedByFront, 2);
}

// The service answers after a while (longer than the front waits before it watches a
// visitor), or gives up when the front closes its connection.
ScriptedService::Answer Held(std::string_view target) {
  return Answer{.bytes = ScriptedService::Plain(target), .hold = std::chrono::seconds(7)};
}

TEST(FrontProxyVisitors, AHalfClosedVisitorGetsItsAnswer) {
  ScriptedService service([](std::string_view, std::string_view target) { return Held(target); });
  Front f({}, service.Port());
  Client c(f.Address());
  c.Send(Request("GET", "/half-closed"));
  c.ShutdownSend();
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), "/half-closed");
}

TEST(FrontProxyVisitors, AVisitorThatResetsReleasesTheService) {
  ScriptedService service([](std::string_view, std::string_view target) { return Held(target); });
  Front f({}, service.Port());
  Client gone(f.Address());
  gone.Send(Request("GET", "/left"));
  ASSERT_TRUE(service.WaitFor([&] { return service.requests == 1; }));
  gone.Reset();
  EXPECT_TRUE(service.WaitFor([&] { return service.endedByFront >= 1; }))
      << "the service still holds the request of a visitor that left";
}

}  // namespace
}  // namespace lumo
