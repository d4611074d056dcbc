/*
 * Drives the inspector's HTTP handler and the search for its port. Most tests call
 * InspectorHandler directly through Fixture, with a fake writer and no socket, and compare status,
 * headers and exact body text; test and handler share one RequestHistory, so entries written by
 * the test show up in the answers. The Host check comes first in these tests' expectations, then
 * routing to history, settings, status, metrics, bodies, replay or the static pages. The last
 * tests use real loopback ports, with an io_context on a second thread that serves while the test
 * thread blocks on its own client.
 */
#include "inspector/web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "../history/fakes.h"
#include "inspector/entry_routes.h"
#include "inspector/replay_changes.h"
#include "core/tunnel_settings.h"
#include "core/tunnel_status.h"
#include "log_capture.h"
#include "logging/logger.h"

namespace lumo::inspector {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using lumo::testing::FakeWriter;
using lumo::testing::MakeRequest;
using lumo::testing::RunTask;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The handler is told this port without listening on it. Fixture's default Host and the refusal
// text both contain 4040, so they have to change together with it.
constexpr std::uint16_t kPort = 4040;

// Settings with something in every serialised field, as the command builds them.
core::TunnelSettings Settings() {
  core::TunnelSettings s;
  // The names are given out of order and one value holds angle brackets, so the expected text
  // proves both the sorting and the escaping.
  s.RequestHeaders = std::map<std::string, std::string>{{"X-B", "2"}, {"X-A", "<1>"}};
  s.BasicAuthUsers = std::vector<std::string>{"alice"};
  // This map has no key in kSettingsText, so the exact comparison fails if the password ever
  // reaches the output.
  s.BasicAuthUsersMap = std::map<std::string, std::string>{{"alice", "secret"}};
  s.CidrAllow = std::vector<std::string>{"10.0.0.0/8"};
  s.FileServerDir = "/srv";
  s.VerifyWebhookProvider = "github";
  s.RateLimitValue = 20;
  s.TunnelAddress = "https://a.example";
  s.TunnelLocation = "ru";
  return s;
}
// The same record written out by hand: the eleven keys in their order, maps ordered by key,
// absent lists and maps null, <, > and & escaped, nothing that is not serialised.
constexpr std::string_view kSettingsText =
    R"({"request_headers":{"X-A":"\u003c1\u003e","X-B":"2"},"response_headers":null,"basic_auth_users":["alice"],)"
    R"("auth_keys":null,"cidr_allow":["10.0.0.0/8"],"cidr_deny":null,"file_server_dir":"/srv",)"
    R"("verify_webhook_provider":"github","rate_limit_value":20,"tunnel_address":"https://a.example",)"
    R"("tunnel_location":"ru"})";

// Returns the entry unpacked, so that a test can still set fields such as Tunnel before PackEntry
// makes it const.
httpext::PlainEntry PlainOf(std::string id) {
  httpext::PlainEntry e;
  e.ID = std::move(id);
  e.Request.Method = "GET";
  e.Request.Path = "/";
  e.Response.StatusCode = 200;
  e.Response.Status = "OK";
  return e;
}

std::shared_ptr<const httpext::Entry> MakeEntry(std::string id) { return httpext::PackEntry(PlainOf(std::move(id))); }

// The constructor overwrites settingsJSON and history in the config it is given, so a test can
// choose the other fields but not these two. The history member has its initialiser and therefore
// exists before the constructor body hands it to the handler.
struct Fixture {
  explicit Fixture(InspectorConfig c = {}) {
    c.settingsJSON = core::TunnelSettingsJSON(Settings());
    c.history = history;
    handler = std::make_unique<InspectorHandler>(std::move(c), kPort);
  }
  // Sends a request with no headers or body of its own. Tests that need a content type, the marker
  // header or changes build the request themselves and call ServeHTTP.
  FakeWriter Get(std::string method, std::string target, std::string host = "127.0.0.1:4040") {
    auto r = MakeRequest(std::move(method), std::move(target));
    r.host = std::move(host);
    FakeWriter w;
    EXPECT_TRUE(RunTask(handler->ServeHTTP(w, r)));
    return w;
  }

  std::shared_ptr<httpext::RequestHistory> history = std::make_shared<httpext::RequestHistory>();
  std::unique_ptr<InspectorHandler> handler;
};

TEST(InspectorHandler, AnswersOnlyItsOwnLoopbackNames) {
  Fixture f;
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:4040", true},       {"localhost:4040", true},         {"LocalHost:4040", true},
      {"127.0.0.1", false},           {"localhost", false},             {"127.0.0.1:4041", false},
      {"evil.example:4040", false},   {"localhost.evil.example:4040", false}, {"[::1]:4040", false},
      {"", false},                    {"127.0.0.2:4040", false},        {"x127.0.0.1:4040", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto w = f.Get("GET", "/v1/history", c.host);
    if (c.allowed) {
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, "[]");
    } else {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(w.body, R"({"code":"Forbidden","error":"the inspector answers only at 127.0.0.1:4040 and localhost:4040"})");
    }
  }
  // A refused DELETE clears nothing.
  f.history->Write(MakeEntry("kept"));
  // The entry was written straight to the history, so the count of 1 afterwards shows that the
  // Host check ran before the route could clear it.
  EXPECT_EQ(f.Get("DELETE", "/v1/history", "rebound.example:4040").status, 403);
  EXPECT_EQ(f.history->Read().size(), 1u);
}

TEST(InspectorHandler, HistoryRoute) {
  Fixture f;
  auto w = f.Get("GET", "/v1/history");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "[]");

  f.history->Write(MakeEntry("a"));
  f.history->Write(MakeEntry("b"));
  // POST and PUT read the list just as GET does, and the query string plays no part in matching
  // the route.
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    w = f.Get(method, "/v1/history?x=1");
    EXPECT_EQ(w.status, 200);
    EXPECT_THAT(w.body, StartsWith(R"([{"id":"a",)"));
    EXPECT_THAT(w.body, HasSubstr(R"(},{"id":"b",)"));
  }
  // DELETE answers with the list as it is after clearing, hence the empty array rather than the
  // two entries removed. The history stays usable: the next write is listed alone.
  w = f.Get("DELETE", "/v1/history");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]");
  EXPECT_EQ(f.Get("GET", "/v1/history").body, "[]");
  f.history->Write(MakeEntry("c"));
  EXPECT_THAT(f.Get("GET", "/v1/history").body, StartsWith(R"([{"id":"c",)"));
}

TEST(InspectorHandler, SettingsAndStatusRoutes) {
  Fixture f;
  // The method makes no difference here, not even DELETE. The whole body is compared, so key
  // order, nulls and escaping are all part of the contract.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto w = f.Get(method, "/v1/settings");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, kSettingsText);
  }
  // Without a statusJSON callback the route still answers, with a disconnected status and an empty
  // address.
  EXPECT_EQ(f.Get("GET", "/v1/status").body, R"({"connected":false,"address":""})");

  int calls = 0;
  // The callback supplies the body at request time. Counting its calls shows that it runs once for
  // one request and not at construction as well.
  Fixture connected({.statusJSON = [&] {
    ++calls;
    return core::EncodeJson(core::TunnelStatus{.Connected = true, .Address = "https://a.example/<&>"});
  }});
  auto w = connected.Get("GET", "/v1/status");
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"connected":true,"address":"https://a.example/\u003c\u0026\u003e"})");
  EXPECT_EQ(calls, 1);
}

TEST(InspectorHandler, EveryOtherPathGoesToThePages) {
  Fixture f;
  auto w = f.Get("GET", "/");
  EXPECT_EQ(w.status, 200);
  EXPECT_THAT(w.header.Get("Content-Type"), StartsWith("text/html"));
  EXPECT_EQ(w.header.Get("Cache-Control"), "no-cache");
  EXPECT_THAT(w.body, HasSubstr(R"(ng-app="myApp")"));

  // The type follows the file's extension, and the query in the first target must be dropped
  // before the lookup, or the script would not be found.
  const struct {
    const char* target;
    const char* type;
  } files[] = {
      {"/js/app.js?v=1", "text/javascript; charset=utf-8"},
      {"/css/main.css", "text/css; charset=utf-8"},
      {"/partials/views/home.html", "text/html; charset=utf-8"},
      {"/vendor/angular/angular.min.js", "text/javascript; charset=utf-8"},
      {"/vendor/material-icons/iconfont/material-icons.woff2", "font/woff2"},
      {"/vendor/@fontsource/jetbrains-mono/files/jetbrains-mono-cyrillic-400-normal.woff2", "font/woff2"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.target);
    w = f.Get("GET", file.target);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header.Get("Content-Type"), file.type);
    EXPECT_FALSE(w.body.empty());
  }
  // These are near misses of the API routes. A trailing slash or an extra segment is not forgiven:
  // the path goes on to the pages, finds no file and gives 404.
  for (const char* target : {"/v1/history/", "/v1/status/x", "/v1/settings/", "/v1", "/nothing.js"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(f.Get("GET", target).status, 404);
  }
}

TEST(InspectorHandler, EntryRoutesAreMatchedAtTheEndOfThePath) {
  // The action is taken from the end of the path and everything between the prefix and it is the
  // ID. That is why an ID may hold slashes, spaces or even the word replay:
  // /v1/history/replay/replay gives the ID replay. An empty ID, a missing action and a trailing
  // slash give no route.
  const struct {
    const char* path;
    std::optional<std::pair<std::string, EntryAction>> want;
  } cases[] = {
      {"/v1/history/abc/replay", std::pair{std::string("abc"), EntryAction::Replay}},
      {"/v1/history/abc/request/body", std::pair{std::string("abc"), EntryAction::RequestBody}},
      {"/v1/history/abc/response/body", std::pair{std::string("abc"), EntryAction::ResponseBody}},
      {"/v1/history/a/b c/replay", std::pair{std::string("a/b c"), EntryAction::Replay}},
      {"/v1/history/replay/replay", std::pair{std::string("replay"), EntryAction::Replay}},
      {"/v1/history//replay", std::nullopt},
      {"/v1/history/", std::nullopt},
      {"/v1/history/abc", std::nullopt},
      {"/v1/history/abc/replay/", std::nullopt},
      {"/v1/historyabc/replay", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = ParseEntryRoute(c.path);
    // This has to be an ASSERT: if a route were found where none is wanted, the block below would
    // read an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->id, c.want->first);
      EXPECT_EQ(got->action, c.want->second);
    }
  }
}

TEST(InspectorHandler, BodyRoutesGiveTheRecordedBytes) {
  Fixture f;
  httpext::PlainEntry e;
  e.ID = "id/1";
  // The length is passed because the text starts with a zero byte, at which a plain literal would
  // end and leave an empty string. The 10 is two raw bytes plus the eight of the tag.
  e.Request.Body = std::string("\x00\xff<script>", 10);
  // Recorded as a body, this text means that the real one was not kept: the response route below
  // answers 404 instead of sending these nine characters.
  e.Response.Body = "<skipped>";
  f.history->Write(httpext::PackEntry(e));
  // The ID contains a slash, sent as %2F, so the route must decode the path before it looks up
  // id/1.
  auto w = f.Get("GET", "/v1/history/id%2F1/request/body");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, std::string("\x00\xff<script>", 10));
  // Recorded bytes can be HTML or script from any service, and they are served from the
  // inspector's own origin. A neutral type, nosniff and the sandbox policy keep a browser from
  // running them there.
  EXPECT_EQ(w.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header.Get("Content-Security-Policy"), "sandbox");

  w = f.Get("GET", "/v1/history/id%2F1/response/body");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, R"({"code":"NotFound","error":"the body was not kept: it was over the capture bound, )"
                    R"(a download, or not read whole"})");
  w = f.Get("GET", "/v1/history/other/request/body");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, R"({"code":"NotFound","error":"no such entry in the history"})");
  // The body routes sit behind the same Host check as the list, so a known entry is still refused
  // under another name.
  EXPECT_EQ(f.Get("GET", "/v1/history/id%2F1/request/body", "evil.example:4040").status, 403);
}

TEST(InspectorHandler, ReplayIsRefusedToWhatAPageElsewhereCanSend) {
  Fixture f;
  f.history->Write(MakeEntry("a"));
  // A browser lets a page on another site post forms and plain text without asking first, but JSON
  // or a custom header needs a preflight; hence both are demanded. The first row lacks both and
  // gets 415, so the content type is judged before the marker. The last row passes every check,
  // with a charset parameter allowed, and reaches 503 because no front is set. The two texts with
  // a j delimiter contain a bracket followed by a quote, which would end an ordinary raw string.
  const struct {
    const char* name;
    const char* method;
    const char* contentType;
    const char* marker;
    const char* host;
    int status;
    const char* body;
  } cases[] = {
      {"a form post", "POST", "application/x-www-form-urlencoded", nullptr, "127.0.0.1:4040", 415,
       R"({"code":"UnsupportedMediaType","error":"a replay takes Content-Type: application/json"})"},
      {"a plain-text post", "POST", "text/plain", "1", "127.0.0.1:4040", 415,
       R"({"code":"UnsupportedMediaType","error":"a replay takes Content-Type: application/json"})"},
      {"JSON without the marker", "POST", "application/json", nullptr, "127.0.0.1:4040", 403,
       R"j({"code":"Forbidden","error":"a replay is started only by the inspector's pages (X-Lumo-Inspector: 1)"})j"},
      {"JSON with another marker", "POST", "application/json", "yes", "127.0.0.1:4040", 403,
       R"j({"code":"Forbidden","error":"a replay is started only by the inspector's pages (X-Lumo-Inspector: 1)"})j"},
      {"a GET", "GET", "application/json", "1", "127.0.0.1:4040", 405,
       R"({"code":"MethodNotAllowed","error":"a replay is started with POST"})"},
      {"another host", "POST", "application/json", "1", "rebound.example:4040", 403,
       R"({"code":"Forbidden","error":"the inspector answers only at 127.0.0.1:4040 and localhost:4040"})"},
      {"no front yet", "POST", "application/json; charset=utf-8", "1", "127.0.0.1:4040", 503,
       R"({"code":"Unavailable","error":"the front server is not running"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MakeRequest(c.method, "/v1/history/a/replay");
    r.host = c.host;
    // A null pointer in the table means that the header is absent, which is a different case from
    // a header with a wrong value.
    if (c.contentType) r.header.Set("Content-Type", c.contentType);
    if (c.marker) r.header.Set("X-Lumo-Inspector", c.marker);
    FakeWriter w;
    EXPECT_TRUE(RunTask(f.handler->ServeHTTP(w, r)));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  // Neither the refusals nor the 503 may leave a trace in the history, so the entry written at the
  // start is still alone.
  EXPECT_EQ(f.history->Read().size(), 1u);
}

TEST(InspectorHandler, ReplayAnswersBadChangesAndMissingEntriesClearly) {
  Fixture f;
  httpext::PlainEntry skipped;
  skipped.ID = "big";
  skipped.Request.Body = "<skipped>";
  // The recorded request has no body that could be sent again. Only its size is known, 2 << 20 =
  // 2097152 bytes, and that number returns in the 409 text.
  skipped.Request.BodyKept = false;
  skipped.Request.BodySize = 2 << 20;
  f.history->Write(httpext::PackEntry(skipped));
  // The rows pin the order of the checks. Bad changes to the entry big give 400 or 413 and not
  // 409, so the changes are judged before the missing body is. An empty request body counts as no
  // changes, since the row for gone gets as far as the lookup and its 404. No front is set in this
  // fixture, yet no row gives 503, so all of these answers come before the front is needed.
  const struct {
    const char* id;
    std::string changes;
    int status;
    const char* body;
  } cases[] = {
      {"big", R"({"path":"nope"})", 400, R"({"code":"BadRequest","error":"\"path\" must start with \"/\""})"},
      {"big", R"({"headers":{"A":["1\r\nB: 2"]}})", 400,
       R"({"code":"BadRequest","error":"header \"A\" has a value with a control character"})"},
      {"big", std::string(kMaxReplayJSONBytes + 1, ' '), 413,
       R"({"code":"TooLarge","error":"the changes are longer than 8388608 bytes"})"},
      {"gone", "", 404, R"({"code":"NotFound","error":"no such entry in the history"})"},
      {"big", "{}", 409,
       R"({"code":"BodyNotKept","error":"the recorded request body (2097152 bytes) was not kept, so it cannot be )"
       R"(sent again unchanged: give the body to send"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = MakeRequest("POST", std::string("/v1/history/") + c.id + "/replay");
    r.host = "localhost:4040";
    r.header.Set("Content-Type", "application/json");
    r.header.Set("X-Lumo-Inspector", "1");
    r.body = std::make_shared<httpext::MemoryBodyReader>(c.changes);
    // The length is set by hand to match the reader; the oversized row is one byte past the bound
    // of 8388608.
    r.contentLength = static_cast<std::int64_t>(c.changes.size());
    FakeWriter w;
    EXPECT_TRUE(RunTask(f.handler->ServeHTTP(w, r)));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

// With several tunnels a replay goes only to the front of the entry's own tunnel: without it,
// the answer says so rather than sending the request to another tunnel's service.
TEST(InspectorHandler, ReplayOfATunnelWithoutAFrontIsUnavailable) {
  Fixture f;
  // Only web gets a front, while the entry below belongs to api. The 503 therefore shows that the
  // lookup goes by the entry's tunnel and does not fall back to the one address it has.
  f.handler->SetFrontAddress("127.0.0.1:9", "web");
  auto e = PlainOf("of-api");
  e.Tunnel = "api";
  f.history->Write(httpext::PackEntry(e));
  auto r = MakeRequest("POST", "/v1/history/of-api/replay");
  r.host = "localhost:4040";
  r.header.Set("Content-Type", "application/json");
  r.header.Set("X-Lumo-Inspector", "1");
  FakeWriter w;
  EXPECT_TRUE(RunTask(f.handler->ServeHTTP(w, r)));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, R"({"code":"Unavailable","error":"the front server is not running"})");
}

// The figures of several tunnels: each one's own, and the top ones over all of them.
TEST(InspectorHandler, MetricsOfSeveralTunnels) {
  auto web = std::make_shared<httpext::RequestMetrics>();
  auto api = std::make_shared<httpext::RequestMetrics>();
  web->Started();
  web->Finished(std::chrono::milliseconds(1), 5, 100);
  api->Started();
  api->Finished(std::chrono::milliseconds(3), 0, 20);
  api->Started();
  api->Finished(std::chrono::milliseconds(3), 0, 20);
  // The top-level metrics field is left unset, so the totals must come from the tunnels listed
  // here. The api tunnel has no tunnel callback, which has to read as not connected rather than
  // fail.
  InspectorConfig c;
  c.tunnel = [] { return TunnelFigures{.connected = true, .address = "https://web.example"}; };
  c.tunnels = {{.name = "web", .metrics = web, .tunnel = [] { return TunnelFigures{.connected = true}; },
                .openConnections = [] { return std::uint64_t{2}; }},
               {.name = "api", .metrics = api, .openConnections = [] { return std::uint64_t{3}; }}};
  Fixture f(std::move(c));
  const auto w = f.Get("GET", "/v1/metrics");
  ASSERT_EQ(w.status, 200);
  const auto json = nlohmann::json::parse(w.body);
  EXPECT_EQ(json["tunnel"]["address"], "https://web.example");
  // The top figures are sums over both tunnels: 1 + 2 requests, 100 + 20 + 20 bytes out and 2 + 3
  // open connections. The address is not a sum; it comes from the config's own tunnel callback.
  EXPECT_EQ(json["requests"]["total"], 3);
  EXPECT_EQ(json["bytes_out"], 140);
  EXPECT_EQ(json["open_connections"], 5);
  ASSERT_EQ(json["tunnels"].size(), 2u);
  EXPECT_EQ(json["tunnels"][0]["name"], "web");
  EXPECT_EQ(json["tunnels"][0]["requests"]["total"], 1);
  EXPECT_EQ(json["tunnels"][0]["tunnel"]["connected"], true);
  EXPECT_EQ(json["tunnels"][1]["name"], "api");
  EXPECT_EQ(json["tunnels"][1]["requests"]["total"], 2);
  EXPECT_EQ(json["tunnels"][1]["bytes_out"], 40);
  EXPECT_EQ(json["tunnels"][1]["open_connections"], 3);
  EXPECT_EQ(json["tunnels"][1]["tunnel"]["connected"], false);
  // The top keys come first, as with one tunnel.
  EXPECT_EQ(w.body.find(R"({"tunnel":)"), 0u);
  // Key order is checked on the raw text because nlohmann::json sorts keys when it parses.
  // Searching for the value 5 finds the top-level count, since the tunnels' own counts are 2 and
  // 3.
  EXPECT_GT(w.body.find(R"("tunnels":)"), w.body.find(R"("open_connections":5)"));
}

TEST(InspectorHandler, FsUIReadsPagesFromDiskAtEachRequest) {
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("lumo-fsui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the new text is on disk
  // before the next request reads it.
  const auto write = [&](const char* text) { std::ofstream(dir / "index.html") << text; };
  write("<p>first</p>");
  Fixture f({.fsUI = true, .pagesDir = dir.string()});
  EXPECT_EQ(f.Get("GET", "/").body, "<p>first</p>");
  write("<p>second</p>");
  EXPECT_EQ(f.Get("GET", "/").body, "<p>second</p>");
  // The libraries still come from the program.
  EXPECT_EQ(f.Get("GET", "/vendor/angular-route/angular-route.min.js").status, 200);
  std::filesystem::remove_all(dir);
  // With the directory gone the page is missing; the built-in copy does not step in. The API
  // routes do not depend on the directory and go on answering.
  EXPECT_EQ(f.Get("GET", "/").status, 404);
  EXPECT_EQ(f.Get("GET", "/v1/history").body, "[]");
}

// Listeners holds ports busy for the length of a test.
struct Listeners {
  // Each step runs only if the one before it succeeded, and errors land in ec, so a busy port
  // gives false and not an exception. A failed acceptor closes when it goes out of scope; a
  // listening one moves to held and keeps its port.
  bool Take(std::uint16_t port) {
    tcp::acceptor a(ioc);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) a.listen(1, ec);
    if (ec) return false;
    held.push_back(std::move(a));
    return true;
  }
  // Must stay declared before held: members are destroyed in reverse order, and the acceptors have
  // to close while their context still exists.
  asio::io_context ioc;
  std::vector<tcp::acceptor> held;
};

// FreeRun finds n consecutive free ports well away from the inspector's own range.
std::uint16_t FreeRun(int n) {
  // The probe holds a whole run at once, and its destructor frees the ports before the caller
  // binds them. One taken port discards the run, and the search moves 97 ports on, from 20000 to
  // 20097 and so forth. If nothing is found, the failure is recorded and 0 is returned, as
  // ADD_FAILURE does not stop the test.
  for (std::uint16_t base = 20000; base < 30000; base += 97) {
    Listeners probe;
    bool all = true;
    for (int i = 0; i < n && all; ++i) all = probe.Take(static_cast<std::uint16_t>(base + i));
    if (all) return base;
  }
  ADD_FAILURE() << "no free ports";
  return 0;
}

TEST(PortSearch, SkipsTakenPortsAndGivesUpAfterItsTries) {
  const std::uint16_t base = FreeRun(4);
  Listeners taken;
  ASSERT_TRUE(taken.Take(base));
  ASSERT_TRUE(taken.Take(base + 1));
  auto port = FindAvailablePort(base, 100);
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, base + 2);

  // Two tries cover just base and base + 1, both held by this test, so the search ends one port
  // short of the free one.
  auto none = FindAvailablePort(base, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no luck after 2 iterations");

  // Which port is free depends on the machine, so only the range is checked: 100 ports from 4040
  // end at 4139.
  auto real = findAvailableInspectPort();
  ASSERT_TRUE(real);
  EXPECT_GE(*real, 4040);
  EXPECT_LE(*real, 4139);
}


// The Host text is separate from the port connected to, so a test can reach the right socket under
// a wrong name. Connection: close makes the server end the stream, and that end is what finishes
// the read; the resulting error code is expected and left unchecked. The calls are synchronous, so
// this context is never run.
std::string HttpGet(std::uint16_t port, const std::string& host) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string req = "GET /v1/history HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(StartInspector, ListensOnTheFirstFreePortAndLogsFailures) {
  // Four ports are needed: two are held by the test and one goes to each of the two inspectors
  // that start.
  const std::uint16_t base = FreeRun(4);
  asio::io_context ioc;
  // Without the guard, run() would return at once for lack of work, and the inspectors started
  // later would never be served.
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  {
    // The log is captured before anything starts, so an empty list after the first start shows
    // that skipping two busy ports is not reported.
    lumo::testing::PlainLog log;
    Listeners taken;
    ASSERT_TRUE(taken.Take(base));
    ASSERT_TRUE(taken.Take(base + 1));
    auto history = std::make_shared<httpext::RequestHistory>();
    auto inspector = StartInspector(ioc, {.settingsJSON = "{}", .history = history, .firstPort = base});
    ASSERT_NE(inspector, nullptr);
    EXPECT_EQ(inspector->Port(), base + 2);
    EXPECT_TRUE(log.Lines().empty());
    // The names are AnswersOnlyItsOwnLoopbackNames' table; here the port found reaches the check.
    const std::string own = "127.0.0.1:" + std::to_string(base + 2);
    // Nothing has been recorded, so the body after the blank line is an empty array. This goes
    // through the real socket and shows that the Host check uses the port found, base + 2, and not
    // the one asked for.
    EXPECT_THAT(HttpGet(base + 2, own), ::testing::AllOf(StartsWith("HTTP/1.1 200 OK\r\n"), ::testing::EndsWith("\r\n\r\n[]")));
    EXPECT_THAT(HttpGet(base + 2, "attacker.example:" + std::to_string(base + 2)), StartsWith("HTTP/1.1 403 Forbidden\r\n"));

    // Both permitted tries hit held ports. The failure comes back as a null pointer with a single
    // error line, not as an exception.
    EXPECT_EQ(StartInspector(ioc, {.history = history, .firstPort = base, .portTries = 2}), nullptr);
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre(HasSubstr("level=error msg=\"Failed to find port for Web Interface\"")));

    // ElementsAre matches the complete list, so the earlier error line has to go before the
    // warning is checked.
    log.Clear();
    auto fromDisk = StartInspector(ioc, {.history = history, .fsUI = true, .firstPort = base});
    ASSERT_NE(fromDisk, nullptr);
    EXPECT_THAT(log.Lines(), ::testing::ElementsAre(HasSubstr("level=warn msg=\"UI served from filesystem\"")));
    // Both inspectors are released while the loop thread is still running and before the context
    // stops, so any work their shutdown posts can still be carried out.
    inspector.reset();
    fromDisk.reset();
  }
  work.reset();
  ioc.stop();
  // The thread runs a lambda that refers to ioc, so it has to be joined before ioc is destroyed at
  // the end of the test.
  loop.join();
}

}  // namespace
}  // namespace lumo::inspector
