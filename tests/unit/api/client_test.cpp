// The API client against a real HTTP server on loopback: the bytes it sends, how it reads
// answers and errors, its cookies, connections, body bound and cancellation.
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>

#include "api/cancel.h"
#include "api/endpoint.h"
#include "api/retry_transport.h"
#include "build/version.h"
#include "loopback_server.h"
#include "status_matchers.h"

namespace lumo::api {
namespace {

using lumo::testing::FailsWith;
using lumo::testing::FailsWithKind;
using lumo::testing::IsOk;
using lumo::testing::LoopbackServer;
using lumo::testing::ScriptedAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a client and fails the running test if New refuses the endpoint. Options are passed on in
// the order given, which matters when two of them set the same thing.
std::unique_ptr<Client> MakeClient(const std::string& endpoint, std::vector<Option> options = {}) {
  auto client = New(endpoint, options);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Cuts the scheme off the server's address, leaving what the client must send in its Host field.
std::string Host(const LoopbackServer& server) { return server.URL().substr(std::string("http://").size()); }

// Slashes are dropped only where the two parts meet, however many there are, and the rest of the
// base stays as it is. A query in the base gets no special treatment: the path simply lands behind
// it.
TEST(JoinURLPath, JoinsWithExactlyOneSlash) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://api.example", "v1/connect", "https://api.example/v1/connect"},
      {"https://api.example/", "/v1/connect", "https://api.example/v1/connect"},
      {"https://api.example///", "///v1/connect", "https://api.example/v1/connect"},
      {"https://api.example/api", "v1/connect", "https://api.example/api/v1/connect"},
      {"https://api.example/api/", "/v1/connect", "https://api.example/api/v1/connect"},
      {"https://api.example?x=1", "v1", "https://api.example?x=1/v1"},
      {"", "v1", "/v1"},
  };
  for (const auto& [base, path, joined] : cases) EXPECT_EQ(joinURLPath(base, path), joined);
}

// The same expected header serves both requests: the one with a body may differ by Content-Type
// alone. The key holds angle brackets to show that header values go out without the escaping that
// JSON text gets.
TEST(NewRequest, SetsUserAgentOptionHeadersAndJsonBody) {
  auto client = MakeClient("http://api.example/prefix/", {WithUserApiKey("k<1>"), WithUserToken("t")});
  auto bare = client->NewRequest("GET", "/v1/internal/cli");
  ASSERT_THAT(bare, IsOk());
  EXPECT_EQ(bare->url, "http://api.example/prefix/v1/internal/cli");
  EXPECT_EQ(bare->body, "");
  Header expected;
  expected.Set("User-Agent", fmt::format("Lumo-Client/{}", build::Version));
  expected.Set("Authentication", "Bearer k<1>");
  expected.Set("X-Lumo-User-Token", "t");
  EXPECT_EQ(bare->header, expected);

  auto withBody = client->NewRequest("POST", "v1/domains", core::DomainAddOptions{"ru", "a&b"});
  ASSERT_THAT(withBody, IsOk());
  EXPECT_EQ(withBody->body, "{\"location\":\"ru\",\"subdomain\":\"a\\u0026b\"}\n");
  expected.Set("Content-Type", "application/json");
  EXPECT_EQ(withBody->header, expected);
}

// The later option replaces the earlier one, and an empty key is not the same as no key: the field
// is still sent, with nothing after the space.
TEST(NewRequest, EmptyApiKeyStillSendsTheBearerWord) {
  auto client = MakeClient("http://api.example", {WithUserApiKey("old"), WithUserApiKey("")});
  auto request = client->NewRequest("GET", "v1/domains");
  ASSERT_THAT(request, IsOk());
  EXPECT_THAT(*request->header.Values("Authentication"), ElementsAre("Bearer "));
}

TEST(NewRequest, EmptyEndpointMeansTheBuiltInAddress) {
  auto client = MakeClient("");
  auto request = client->NewRequest("GET", "v1/system/settings");
  ASSERT_THAT(request, IsOk());
  EXPECT_EQ(request->url, std::string(kDefaultApiAddr) + "/v1/system/settings");
}

// A bad address passes New, since MakeClient would otherwise report a failure, and is refused once
// NewRequest parses the joined URL. That is why the message quotes the address with /v1 already on
// it.
TEST(NewRequest, RefusesAnInvalidMethodOrAddress) {
  EXPECT_THAT(MakeClient("http://api.example")->NewRequest("GE T", "v1"), FailsWith("invalid method \"GE T\""));
  EXPECT_THAT(MakeClient("http://bad host")->NewRequest("GET", "v1"),
              FailsWith(StartsWith("parse \"http://bad host/v1\": ")));
}

// Compares whole requests as raw text, so field order, letter case and line ends count. The
// endpoint ends with a slash to show that it does not double in the request target.
TEST(DomainService, ListAndDeleteSendExactlyTheseBytes) {
  LoopbackServer server;
  server.Answer({.body = R"([{"id": 7, "domain": "alpha"}])"});
  server.Answer({.status = 204});
  auto client = MakeClient(server.URL() + "/", {WithUserApiKey("KEY")});

  auto domains = client->Domain.List({});
  ASSERT_THAT(domains, IsOk());
  ASSERT_EQ(domains->size(), 1u);
  EXPECT_EQ((*domains)[0].ID, 7);
  EXPECT_EQ((*domains)[0].Domain, "alpha");
  ASSERT_THAT(client->Domain.Delete(42), IsOk());

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string agent = fmt::format("User-Agent: Lumo-Client/{}\r\n", build::Version);
  // A listing is a GET that carries its paging options as a JSON body. The length of 25 is 24
  // characters of JSON plus the line feed.
  EXPECT_EQ(requests[0].raw, "GET /v1/domains HTTP/1.1\r\n"
                             "Host: " + Host(server) + "\r\n"
                             "Authentication: Bearer KEY\r\n"
                             "Content-Type: application/json\r\n" + agent +
                             "Content-Length: 25\r\n"
                             "\r\n"
                             "{\"page_size\":0,\"page\":0}\n");
  // Without a body neither Content-Type nor Content-Length may appear.
  EXPECT_EQ(requests[1].raw, "DELETE /v1/domains/42 HTTP/1.1\r\n"
                             "Host: " + Host(server) + "\r\n"
                             "Authentication: Bearer KEY\r\n" + agent + "\r\n");
}

// The scripted answers are used up in order, so the calls below must be made in the order of the
// Answer lines. The endpoint has a path of its own, and each expected target must keep that /api
// prefix.
TEST(ResourceCalls, UseTheirMethodsPathsAndBodies) {
  LoopbackServer server;
  server.Answer({.body = R"({"tunnel_id": 9, "session_duration": 1000000000})"});
  server.Answer({.body = R"({"id": 1, "domain": "new", "location": "ru"})"});
  server.Answer({.body = R"({"id": 42, "active": true})"});
  server.Answer({.body = R"({"name": "alice"})"});
  server.Answer({.body = R"({"version": "9.9.9"})"});
  auto client = MakeClient(server.URL() + "/api");

  core::ConnectOptions options{.ClientVersion = 200, .Protocol = "tcp", .Location = "ru"};
  auto connect = client->Connect.Lumo(&options);
  ASSERT_THAT(connect, IsOk());
  // The call overwrites the version in the caller's own record: 200 went in, and 1 is both sent
  // and left behind.
  EXPECT_EQ(options.ClientVersion, 1);
  EXPECT_EQ(connect->TunnelID, 9);
  // The service counts the duration in nanoseconds, so 1000000000 reads as one second.
  EXPECT_EQ(connect->SessionDuration, std::chrono::seconds(1));
  ASSERT_THAT(client->Domain.Add({"ru", "new"}), IsOk());
  EXPECT_THAT(client->InternalCli.GetTunnel(42), IsOk());
  auto user = client->InternalCli.CurrentUser();
  ASSERT_THAT(user, IsOk());
  // The answer names no plan, and the account line then shows Free.
  EXPECT_EQ(user->String(), "alice (Free)");
  auto settings = client->System.GetSettings();
  ASSERT_THAT(settings, IsOk());
  EXPECT_EQ(settings->Version, "9.9.9");

  const auto requests = server.Requests();
  // Stops the test on a wrong count, because the loops below index all five requests.
  ASSERT_EQ(requests.size(), 5u);
  const std::pair<std::string, std::string> calls[] = {{"POST", "/api/v1/connect"},
                                                       {"POST", "/api/v1/domains"},
                                                       {"GET", "/api/v1/internal/cli/tunnels/42"},
                                                       {"GET", "/api/v1/internal/cli"},
                                                       {"GET", "/api/v1/system/settings"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(requests[i].method, calls[i].first);
    EXPECT_EQ(requests[i].target, calls[i].second);
  }
  // Empty fields are written out rather than left off, and they keep this order.
  EXPECT_EQ(requests[0].body, R"({"client_version":1,"forwards_to":"","protocol":"tcp","location":"ru",)"
                              R"("subdomain":"","token":"","os":"","arch":""})"
                              "\n");
  EXPECT_EQ(requests[1].body, "{\"location\":\"ru\",\"subdomain\":\"new\"}\n");
  // Requests 0 and 1 are the two POSTs; the GETs from index 2 on must have no body and must not
  // announce one.
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(requests[i].body, "");
    EXPECT_THAT(requests[i].raw, ::testing::Not(HasSubstr("Content-Type")));
  }
}

// A null pointer stands for a record of defaults, and the version is still filled in. No answer is
// scripted, so the server's default reply has to decode as well.
TEST(ConnectService, NullOptionsSendAnEmptyRecordWithVersionOne) {
  LoopbackServer server;
  auto client = MakeClient(server.URL());
  ASSERT_THAT(client->Connect.Lumo(nullptr), IsOk());
  EXPECT_THAT(server.Requests().at(0).body, StartsWith(R"({"client_version":1,"forwards_to":"",)"));
}

// Each case pairs a status and body with the exact error text. A body that decodes gives "code:
// error", or whichever of the two is present, and both {} and null give an empty text. A body that
// does not decode is kept whole behind "failed: ", be it HTML, an array, a code of the wrong type,
// trailing text or the byte 0xff, which is not valid UTF-8. The 300-letter code shows that nothing
// is cut short, and the 301 that a redirect status counts as an error too.
TEST(CheckResponse, ErrorAnswersBecomeServerErrorsOrFailedWithTheBody) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {404, R"({"code": "NotFound", "error": "no such tunnel"})", "NotFound: no such tunnel"},
      {404, R"({"code": "NotFound"})", "NotFound"},
      {403, R"({"error": "only a description"})", "only a description"},
      {400, "{}", ""},
      {400, "null", ""},
      {502, "<html>bad gateway</html>", "failed: <html>bad gateway</html>"},
      {500, "", "failed: "},
      {500, "[1, 2]", "failed: [1, 2]"},
      {500, "\"text\"", "failed: \"text\""},
      {500, R"({"code": 5})", R"(failed: {"code": 5})"},
      {500, R"({"code": "X"} trailing)", R"(failed: {"code": "X"} trailing)"},
      {301, R"({"code": "Moved"})", "Moved"},
      {400, R"({"code": ")" + std::string(300, 'C') + R"(", "error": "long"})", std::string(300, 'C') + ": long"},
      {400, "{\"code\": \"\xff\"}", "failed: {\"code\": \"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_THAT(checkResponse(Response{.StatusCode = c.status}, c.body), FailsWith(c.error));
  }
  // Statuses up to 299 are accepted without looking at the body, so even garbage passes at this
  // step; decoding comes later.
  EXPECT_THAT(checkResponse(Response{.StatusCode = 299}, "garbage"), IsOk());
  EXPECT_THAT(checkResponse(Response{.StatusCode = 200}, ""), IsOk());
}

TEST(DoRequest, ServerErrorsCarryTheirKindAndTheAnswerHead) {
  LoopbackServer server;
  server.Answer({.status = 401, .headers = {{"X-Trace", "abc"}},
                 .body = R"({"code": "AuthorizationRequired", "error": "bad key"})"});
  auto client = MakeClient(server.URL());
  Response response;
  // The response record is filled in even though the call fails, so a caller can still read the
  // status and fields. Field lookup ignores case: X-Trace is found as x-trace.
  EXPECT_THAT(client->Domain.Delete(1, &response), FailsWithKind(kErrServer, "AuthorizationRequired: bad key"));
  EXPECT_EQ(response.StatusCode, 401);
  EXPECT_EQ(response.Headers.Get("x-trace"), "abc");
}

// CurrentUser needs a record, so an empty answer is an error despite its 204. Delete wants nothing
// back, so text that is not JSON does no harm. The two answers must stay in this order.
TEST(DoRequest, SuccessWithoutABodyFailsToDecodeButDeleteIgnoresBodies) {
  LoopbackServer server;
  server.Answer({.status = 204});
  server.Answer({.status = 200, .body = "not json at all"});
  auto client = MakeClient(server.URL());
  EXPECT_THAT(client->InternalCli.CurrentUser(), FailsWith(HasSubstr("unexpected end of input")));
  EXPECT_THAT(client->Domain.Delete(5), IsOk());
}

// The prefix writes the method as a word, Delete rather than DELETE, and quotes the full address.
// A scheme that the client cannot speak gets the same prefix but its own error kind.
TEST(DoRequest, TransportErrorsNameTheMethodAndQuotedAddress) {
  const std::string url = lumo::testing::RefusedURL();
  auto client = MakeClient(url);
  EXPECT_THAT(client->Domain.Delete(3), FailsWith(StartsWith("Delete \"" + url + "/v1/domains/3\": ")));
  EXPECT_THAT(client->System.GetSettings(), FailsWith(StartsWith("Get \"" + url + "/v1/system/settings\": ")));
  EXPECT_THAT(MakeClient("ftp://127.0.0.1:1")->System.GetSettings(),
              FailsWithKind(kErrUnsupportedScheme, StartsWith("Get \"ftp://127.0.0.1:1/v1/system/settings\": ")));
}

// Each answer is padded to far more than the 16 MiB bound, and the outcome depends on how much the
// call has to read. An open "[" never completes a value, so reading runs into the bound; the user
// record is complete before the filler, so it is enough. An error status needs its whole body for
// the message and fails, while a successful Delete needs none.
TEST(DoRequest, BodiesAreBoundedButAFirstValueWithinTheBoundIsEnough) {
  constexpr std::size_t k50MiB = std::size_t{50} << 20;
  LoopbackServer server;
  server.Answer({.body = "[", .fillerBytes = k50MiB});
  server.Answer({.body = R"({"name": "alice"})", .fillerBytes = k50MiB});
  server.Answer({.status = 500, .body = "x", .fillerBytes = k50MiB});
  server.Answer({.status = 204, .body = "", .fillerBytes = k50MiB});
  auto client = MakeClient(server.URL());
  EXPECT_THAT(client->Domain.List({}), FailsWith("response body larger than 16 MiB"));
  auto user = client->InternalCli.CurrentUser();
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(user->Name, "alice");
  EXPECT_THAT(client->Domain.Delete(1), FailsWith("response body larger than 16 MiB"));
  EXPECT_THAT(client->Domain.Delete(2), IsOk());
}

// The line break in the key would start a field of its own. The request must be refused before
// anything is sent, which the empty request list proves.
TEST(DoRequest, HeaderValuesCannotSmuggleLines) {
  LoopbackServer server;
  auto client = MakeClient(server.URL(), {WithUserApiKey("key\r\nX-Evil: 1")});
  EXPECT_THAT(client->Domain.List({}), FailsWith(HasSubstr("invalid header field value for \"Authentication\"")));
  EXPECT_TRUE(server.Requests().empty());
}

// The cookie set by the first answer must come back on the first client's next request and stay
// out of the second client's, although both talk to the same server.
TEST(Client, KeepsCookiesInMemoryPerClient) {
  LoopbackServer server;
  server.Answer({.headers = {{"Set-Cookie", "session=abc; Path=/"}}, .body = "{}"});
  auto first = MakeClient(server.URL());
  auto second = MakeClient(server.URL());
  ASSERT_THAT(first->InternalCli.CurrentUser(), IsOk());
  ASSERT_THAT(first->InternalCli.CurrentUser(), IsOk());
  ASSERT_THAT(second->InternalCli.CurrentUser(), IsOk());
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].raw, ::testing::Not(HasSubstr("Cookie:")));
  EXPECT_THAT(requests[1].raw, HasSubstr("\r\nCookie: session=abc\r\n"));
  EXPECT_THAT(requests[2].raw, ::testing::Not(HasSubstr("Cookie:")));
}

// Connections are counted on the server's side, with a separate server for each client so that the
// counts do not mix. Two requests cost the plain transport two connections and the pooled one a
// single connection.
TEST(Client, PlainTransportOpensAConnectionPerRequestThePooledOneReuses) {
  LoopbackServer plainServer;
  auto plain = MakeClient(plainServer.URL());
  ASSERT_THAT(plain->System.GetSettings(), IsOk());
  ASSERT_THAT(plain->System.GetSettings(), IsOk());
  EXPECT_EQ(plainServer.Connections(), 2u);

  LoopbackServer pooledServer;
  auto pooled = MakeClient(pooledServer.URL(), {WithRetryTransport()});
  ASSERT_THAT(pooled->System.GetSettings(), IsOk());
  ASSERT_THAT(pooled->System.GetSettings(), IsOk());
  EXPECT_EQ(pooledServer.Connections(), 1u);
}

TEST(Client, CancelEndsATransferThatHangs) {
  LoopbackServer server;
  // Longer than any test run: only the cancel can end this transfer.
  server.Answer({.delay = std::chrono::hours(24)});
  // Shared by the client and the cancelling thread, which holds its own copy of the pointer.
  auto cancel = std::make_shared<CancelSignal>();
  auto client = MakeClient(server.URL(), {WithCancel(cancel)});
  // The pause gives the request time to be under way, so that the cancel ends a running transfer
  // and not one that has yet to start.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->Cancel();
  });
  // This has to stay an EXPECT: a failing ASSERT would return before the join, and destroying a
  // thread that is still joinable terminates the program.
  EXPECT_THAT(client->System.GetSettings(), FailsWithKind(kErrCancelled, HasSubstr("request cancelled")));
  canceller.join();
}

}  // namespace
}  // namespace lumo::api
