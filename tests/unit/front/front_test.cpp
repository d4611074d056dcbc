// The assembled front on loopback in front of a real local web application (backend.py).
#include <openssl/sha.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "front_fixture.h"
#include "front/verify_webhook_handler.h"

namespace lumo {
namespace {

namespace http = boost::beast::http;

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Backend;
using testing::Client;
using testing::Front;
using testing::Request;
using testing::Response;

// Sends raw HTTP/1 text through a started front and checks both ends: the status, fields and body
// that the visitor gets, and the request as the backend saw it, which the backend returns as JSON
// for ParseEcho to read. A test normally starts the Backend, then the Front on its port, and uses
// Send for single exchanges or a Client where one connection has to carry several messages or a
// stream. Tests that stop the backend or start it late pick the port first, because the front is
// told its port once, at construction.
std::optional<Response> Send(const Front& f, std::string_view raw) { return testing::Get(f.Address(), raw); }

// Echo is what the backend saw.
struct Echo {
  nlohmann::json json;
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    // The echo lists fields as name and value pairs, so repeated fields stay separate and in
    // order. A test can thus tell one joined value from two lines.
    for (const auto& pair : json["headers"]) {
      if (httpext::EqualFold(pair[0].get<std::string>(), name)) out.push_back(pair[1]);
    }
    return out;
  }
};

// The JSON library throws on a body that is not JSON, so a test that could meet an error page
// checks the status before it parses.
Echo ParseEcho(const Response& r) { return Echo{nlohmann::json::parse(r.body())}; }

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  // Two digits with a leading zero, so byte 0x0a gives "0a" and the digest has 64 characters in
  // lower case.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

void ExpectPlainRefusal(const std::optional<Response>& r, int status, std::string_view body) {
  // A fatal assertion leaves only this helper, not the test that called it. It does guard the
  // dereferences below.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), status);
  EXPECT_EQ((*r)[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ((*r)["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(r->body(), body);
}

TEST(FrontProxy, ForwardsWithHostKeptHopsDroppedAndForwardedForAppended) {
  Backend backend;
  Front f({}, backend.Port());
  // The request mixes what has to go with what has to stay. X-Secret is an ordinary name that
  // becomes a field of this hop only because Connection lists it; the other two dropped fields
  // belong to the hop by their own names.
  auto r = Send(f, Request("GET", "/a%20b?x=1",
                           {"X-Forwarded-For: 203.0.113.7", "X-Forwarded-For: 10.0.0.1", "Connection: X-Secret",
                            "X-Secret: 1", "Proxy-Authorization: Basic eDp5", "Keep-Alive: timeout=5",
                            "X-Kept: yes"}));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->result_int(), 200);
  const Echo echo = ParseEcho(*r);
  EXPECT_EQ(echo.json["target"], "/a%20b?x=1");
  EXPECT_EQ(echo.Values("Host"), std::vector<std::string>{"public.example"});
  // Both lines are joined in the order they came and the peer's address goes last: one field with
  // three addresses, not a third line.
  EXPECT_EQ(echo.Values("X-Forwarded-For"), std::vector<std::string>{"203.0.113.7, 10.0.0.1, 127.0.0.1"});
  EXPECT_EQ(echo.Values("X-Kept"), std::vector<std::string>{"yes"});
  for (const char* hop : {"X-Secret", "Proxy-Authorization", "Keep-Alive"}) EXPECT_TRUE(echo.Values(hop).empty()) << hop;

  auto multi = Send(f, Request("GET", "/multi"));
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(std::distance(multi->find("Set-Cookie"), multi->end()) >= 2, true);
  std::vector<std::string> cookies;
  // Indexing by name would give the first of several equal fields, so the loop walks them all to
  // see both cookies and their order.
  for (const auto& field : *multi) {
    if (field.name_string() == "Set-Cookie") cookies.emplace_back(field.value());
    EXPECT_NE(field.name_string(), "X-Hop");
    EXPECT_NE(field.name_string(), "Keep-Alive");
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(FrontProxy, HostIsOneFieldOrTheAbsoluteTargetsAuthority) {
  Backend backend;
  Front f({}, backend.Port());
  // A second Host field is refused even when it repeats the first value, is written in lower case
  // or is empty.
  for (const char* second : {"Host: other.example", "host: public.example", "Host:"}) {
    auto r = Send(f, "GET / HTTP/1.1\r\nHost: public.example\r\n" + std::string(second) + "\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << second;
    EXPECT_EQ(r->result_int(), 400) << second;
  }
  // With an absolute target the authority in the target wins over the Host field, and the backend
  // gets the target in its short form: /p?q=1 without scheme and host.
  auto absolute = Send(f, "GET http://absolute.example/p?q=1 HTTP/1.1\r\nHost: other.example\r\n\r\n");
  ASSERT_TRUE(absolute.has_value());
  ASSERT_EQ(absolute->result_int(), 200);
  const Echo echo = ParseEcho(*absolute);
  EXPECT_EQ(echo.Values("Host"), std::vector<std::string>{"absolute.example"});
  EXPECT_EQ(echo.json["target"], "/p?q=1");
}

TEST(FrontProxy, AVisitorsConnectionOptionsDropOnlyTheVisitorsOwnFields) {
  Backend backend;
  cmd::httpCommandOptions opts;
  opts.requestHeader = {"Authorization:Bearer front"};
  Front f(opts, backend.Port(), std::chrono::hours(1), /*withHistory=*/true);
  // The visitor lists two names in Connection that the front also sets itself. The listed fields
  // must be dropped before the front adds its own, or the visitor could strip the configured
  // Authorization and the assigned id from the forwarded request.
  auto r = Send(f, Request("GET", "/", {"Connection: X-Request-Id, Authorization, X-Own", "X-Own: 1",
                                        "X-Request-Id: visitor", "Authorization: Basic eDp5"}));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->result_int(), 200);
  const Echo echo = ParseEcho(*r);
  EXPECT_EQ(echo.Values("Authorization"), std::vector<std::string>{"Bearer front"});
  // The exact count matters: an id added beside the visitor's value would leave two.
  const auto ids = echo.Values("X-Request-Id");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], "visitor");  // the visitor's own went with its hop; the history gave one
  EXPECT_FALSE(ids[0].empty());
  EXPECT_TRUE(echo.Values("X-Own").empty());
  EXPECT_TRUE(echo.Values("Connection").empty());
}

TEST(FrontProxy, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  Backend backend;
  Front f({}, backend.Port());
  Client c(f.Address());
  // All three requests go out in one write. The four bytes of the POST body must be taken by their
  // length, or "body" would be read as the start of the third request.
  c.Send(Request("GET", "/first") + Request("POST", "/second", {}, "body") + Request("GET", "/third"));
  for (const char* target : {"/first", "/second", "/third"}) {
    auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(ParseEcho(*r).json["target"], target);
  }
}

TEST(FrontProxy, ReusesConnectionsAndSurvivesABackendRestart) {
  // The port is chosen here because the second backend has to listen where the front already
  // connects.
  const int port = testing::FreePort();
  auto backend = std::make_unique<Backend>(port);
  Front f({}, port);
  auto first = Send(f, Request("GET", "/1"));
  auto second = Send(f, Request("GET", "/2"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The port is the front's own end of its connection to the backend, so equal ports show that
  // both requests used one connection.
  EXPECT_EQ(ParseEcho(*first).json["peer_port"], ParseEcho(*second).json["peer_port"]);
  // The pooled connection dies with the old process; the next request must not.
  backend.reset();
  backend = std::make_unique<Backend>(port);
  auto third = Send(f, Request("GET", "/3"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->result_int(), 200);
}

TEST(FrontProxy, LargeBodiesStreamBothWays) {
  Backend backend;
  Front f({}, backend.Port());
  std::string expected;
  // The pattern repeats every 251 bytes, which does not divide 65536: the block at 65536 starts
  // with 175 where the first starts with 0. A lost or swapped block therefore changes the content
  // and not only the length. The values also include NUL, CR and LF.
  for (int i = 0; i < (1 << 20); ++i) expected += static_cast<char>((i * 7) % 251);
  for (const char* chunked : {"X-Plain: 1", "X-Chunked: 1"}) {
    auto r = Send(f, Request("GET", "/big?n=1048576", {chunked}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body().size(), expected.size()) << chunked;
    // A plain truth check keeps a mismatch from printing two megabytes of binary text.
    EXPECT_TRUE(r->body() == expected) << chunked;
  }
  // A chunked upload reaches the backend whole.
  std::string upload = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sixteen chunks of 65536 bytes, each announced as "10000" in hex, make up the 1048576 bytes of
  // expected.
  for (int i = 0; i < 16; ++i) upload += fmt::format("{:x}\r\n{}\r\n", 65536, expected.substr(i * 65536, 65536));
  upload += "0\r\n\r\n";
  auto up = Send(f, upload);
  ASSERT_TRUE(up.has_value());
  // The digest is that of the bare body, so chunk lines that leaked into it would show.
  EXPECT_EQ(ParseEcho(*up).json["body_sha256"], Sha256Hex(expected));
}

TEST(FrontProxy, AnAnswerGivenBeforeTheWholeBodyIsTheAnswer) {
  Backend backend;
  Front f({}, backend.Port());
  Client c(f.Address());
  // More than the sockets on the way can hold, so the front is still sending when the
  // service resets the connection.
  const std::string body(32 << 20, 'x');
  // Sending needs its own thread: the write can block on full sockets while the answer is already
  // on its way, and the test has to read that answer at the same time.
  std::thread sender([&] {
    // An exception that left the thread function would end the whole test program.
    try {
      c.Send(Request("POST", "/early", {}, body));
    } catch (const std::exception&) {
      // the front closes once it has answered; the rest of the body is not wanted
    }
  });
  auto r = c.Read();
  // Join before the assertions: a fatal one returns from the test, and destroying a thread that is
  // still joinable terminates the program.
  sender.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 413);
  EXPECT_EQ(r->body(), "too big");
}

TEST(FrontProxy, ServerSentEventsArriveAsTheyAreSent) {
  Backend backend;
  Front f({}, backend.Port());
  Client c(f.Address());
  c.Send(Request("GET", "/sse"));
  auto head = c.ReadHeader();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->result_int(), 200);
  // The backend holds the second event until /release: the first must arrive alone.
  std::string seen;
  // A read may return part of an event or only chunk framing, so the loop collects until the text
  // appears. The bound of 20 reads ends the test if it does not.
  for (int i = 0; i < 20 && seen.find("data: one") == std::string::npos; ++i) seen += c.ReadRaw();
  EXPECT_THAT(seen, HasSubstr("data: one"));
  EXPECT_THAT(seen, Not(HasSubstr("data: two")));
  // The release travels on a separate exchange, because the first connection is still busy with
  // its open answer.
  ASSERT_TRUE(Send(f, Request("GET", "/release")).has_value());
  for (int i = 0; i < 20 && seen.find("data: two") == std::string::npos; ++i) seen += c.ReadRaw();
  EXPECT_THAT(seen, HasSubstr("data: two"));
}

// Builds one complete client frame: the final bit with the opcode, the mask bit with the length,
// four mask bytes, then the payload combined with the mask by exclusive or. It fits payloads up to
// 125 bytes, since 126 and 127 in the length place announce a longer length field. "hello" as text
// becomes 81 85 11 22 33 44 79 47 5f 28 7e.
std::string MaskedFrame(unsigned char opcode, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

TEST(FrontProxy, WebSocketEchoThroughTheUpgrade) {
  Backend backend;
  Front f({}, backend.Port());
  Client c(f.Address());
  // The first frame rides in the same write as the handshake, as eager clients do.
  c.Send(Request("GET", "/ws",
                 {"Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="}) +
         MaskedFrame(0x1, "hello"));
  // Only the head is read here. The frame sent along with the handshake must not be lost when the
  // front turns from HTTP to passing bytes, and the echo below shows that it was not.
  auto head = c.ReadHeader();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->result_int(), 101);
  // The accept value is computed from the key, so it matches only if the key reached the backend
  // unchanged.
  EXPECT_EQ((*head)["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ((*head)["Upgrade"], "websocket");
  std::string echoed;
  // Seven bytes are the whole answer: two of frame head and five of payload. Frames from a server
  // carry no mask, so the payload is readable as it stands.
  for (int i = 0; i < 20 && echoed.size() < 7; ++i) echoed += c.ReadRaw();
  EXPECT_EQ(echoed, std::string("\x81\x05hello"));
  c.Send(MaskedFrame(0x1, "again"));
  std::string again;
  for (int i = 0; i < 20 && again.size() < 7; ++i) again += c.ReadRaw();
  // The literal is split because a hex escape takes as many hex digits as follow, and the "a" of
  // "again" is one. The "h" of "hello" is not, so that literal needs no split.
  EXPECT_EQ(again, std::string("\x81\x05" "again"));
  c.Send(MaskedFrame(0x8, ""));
  std::string closing;
  for (int i = 0; i < 20 && closing.size() < 2; ++i) closing += c.ReadRaw();
  // The length is given because the second byte is NUL, where a plain C string would end.
  EXPECT_EQ(closing, std::string("\x88\x00", 2));
  // After the closing frames the front must also end the visitor's connection, not leave it open.
  EXPECT_TRUE(c.Closed());
}

TEST(FrontProxy, BadGatewayPageWhileBackendIsDownThenRecovers) {
  // Nothing listens on this port until the backend is started further down, so the first request
  // meets a refused connection.
  const int port = testing::FreePort();
  cmd::httpCommandOptions opts;
  opts.responseHeader = {"X-Over:1"};
  Front f(opts, port);
  auto r = Send(f, Request("GET", "/path", {"X-Request-ID: <id>&"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 502);
  EXPECT_EQ((*r)[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_THAT(r->body(), HasSubstr(fmt::format("<b>localhost:{}</b>", port)));
  EXPECT_THAT(r->body(), HasSubstr(fmt::format("dial tcp 127.0.0.1:{}: connect: Connection refused", port)));
  // The id comes from the visitor and is put into an HTML page, so its special characters must be
  // escaped: "<id>&" becomes "&lt;id&gt;&amp;".
  EXPECT_THAT(r->body(), HasSubstr("#&lt;id&gt;&amp;</p>"));
  EXPECT_EQ(r->count("X-Over"), 0u);  // overrides are for the local service's answers only

  // The same front must find the backend on the next request, with no restart and no memory of the
  // failure.
  Backend backend(port);
  auto ok = Send(f, Request("GET", "/back"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->result_int(), 200);
  EXPECT_EQ((*ok)["X-Over"], "1");
}

// Sets up each check at once and then satisfies them one by one from the outside in. The answer
// each time shows which check spoke: limiter, webhook, address, basic authentication, key, then
// the local service. Moving a check in the chain changes the expected answers here.
TEST(FrontChain, OuterCheckAnswersFirst) {
  Backend backend;
  cmd::httpCommandOptions opts;
  opts.keyAuthList = {"key-one", "key-two"};
  // Basic credentials split at the first colon: the user is "user" and the password "pa:ss".
  opts.basicAuthList = {"user:pa:ss"};
  opts.cidrAllowList = {"10.0.0.0/8"};
  opts.cidrDenyList = {"10.1.0.0/16"};
  opts.verifyWebhookProvider = "GitLab";
  opts.verifyWebhookSecret = "hook-secret";
  // Each request below counts towards this limit, refused or not, so adding or removing one moves
  // the point where the 429 comes. The fixture's default period of an hour leaves no time for the
  // allowance to come back.
  opts.rateLimitValue = 8;
  Front f(opts, backend.Port());
  const std::string hook = "X-Gitlab-Token: hook-secret";
  const std::string basic = "Authorization: Basic dXNlcjpwYTpzcw==";  // user:pa:ss

  // Refused by every check: the webhook check, outermost of them, answers.
  ExpectPlainRefusal(Send(f, Request("GET", "/")), 401, "Unauthorized\n");
  // Webhook passes, address refused (denied range inside the allowed one): the 403 page.
  auto denied = Send(f, Request("GET", "/", {hook, "X-Forwarded-For: 10.1.2.3", "X-Request-ID: r1"}));
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(denied->result_int(), 403);
  EXPECT_THAT(denied->body(), HasSubstr("IP-адреса 10.1.2.3."));
  EXPECT_THAT(denied->body(), HasSubstr("#r1</p>"));
  // A challenge here would make a browser ask for a password, which cannot help with a refused
  // address.
  EXPECT_EQ(denied->count(http::field::www_authenticate), 0u);
  // Address admitted, basic authentication missing: the challenge and the 401 page.
  auto challenge = Send(f, Request("GET", "/", {hook, "X-Forwarded-For: 10.2.0.1"}));
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->result_int(), 401);
  EXPECT_EQ((*challenge)[http::field::www_authenticate], "Basic realm=\"restricted\", charset=\"UTF-8\"");
  EXPECT_EQ((*challenge)[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_THAT(challenge->body(), HasSubstr("Код ошибки: 401"));
  // Basic authentication passes, the key is in another letter case: plain 401, no challenge.
  auto keyless = Send(f, Request("GET", "/", {hook, "X-Forwarded-For: 10.2.0.1", basic, "X-Token: KEY-TWO"}));
  ExpectPlainRefusal(keyless, 401, "Unauthorized\n");
  EXPECT_EQ(keyless->count(http::field::www_authenticate), 0u);
  // Everything right, with the second key: the local service answers.
  auto ok = Send(f, Request("GET", "/", {hook, "X-Forwarded-For: 10.2.0.1", basic, "X-Token: key-two"}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->result_int(), 200);
  // Five requests so far; a limit of 8 lets seven through: two more pass the limiter, the
  // eighth is refused before any other check could.
  EXPECT_EQ(Send(f, Request("GET", "/"))->result_int(), 401);
  EXPECT_EQ(Send(f, Request("GET", "/"))->result_int(), 401);
  // This request satisfies each of the other checks, so the refusal can only be the limiter's.
  ExpectPlainRefusal(Send(f, Request("GET", "/", {hook, "X-Forwarded-For: 10.2.0.1", basic, "X-Token: key-one"})),
                     429, "Too Many Requests\n");
}

TEST(FrontChain, OnlyFirstTokenLineAndFirstForwardedLineCount) {
  Backend backend;
  cmd::httpCommandOptions opts;
  opts.keyAuthList = {"k"};
  // The second range covers mapped addresses in their IPv6 form. It is there to show that it does
  // not admit visitors whose address is really IPv4.
  opts.cidrAllowList = {"192.0.2.0/24", "::ffff:0:0/96"};
  Front f(opts, backend.Port());
  // The address is in an allowed range, so the 401 comes from the key: the right key on the second
  // line does not make up for the wrong one on the first.
  ExpectPlainRefusal(Send(f, Request("GET", "/", {"X-Token: wrong", "X-Token: k", "X-Forwarded-For: 192.0.2.1"})), 401,
                     "Unauthorized\n");
  EXPECT_EQ(Send(f, Request("GET", "/", {"X-Token: k", "X-Forwarded-For: junk, 192.0.2.1"}))->result_int(), 200);
  // A mapped address is IPv4: it matches only IPv4 ranges and shows in dotted form.
  auto mapped = Send(f, Request("GET", "/", {"X-Token: k", "X-Forwarded-For: ::ffff:198.51.100.1"}));
  // As text the address lies inside ::ffff:0:0/96, yet it is refused, because it is compared as
  // 198.51.100.1.
  EXPECT_EQ(mapped->result_int(), 403);
  EXPECT_THAT(mapped->body(), HasSubstr("IP-адреса 198.51.100.1."));
  // Behind the tunnel with no forwarding fields the visitor is the loopback peer.
  auto local = Send(f, Request("GET", "/", {"X-Token: k"}));
  EXPECT_EQ(local->result_int(), 403);
  EXPECT_THAT(local->body(), HasSubstr("IP-адреса 127.0.0.1."));
}

TEST(FrontChain, RequestOverrideRunsBeforeEveryCheckAndReplacesAllValues) {
  Backend backend;
  cmd::httpCommandOptions opts;
  opts.keyAuthList = {"k"};
  // The visitor sends no token; the override supplies it. The request can pass the key check only
  // if overrides run first.
  opts.requestHeader = {"x-token:k", "x-multi:one", "host:internal.test"};
  Front f(opts, backend.Port());
  auto r = Send(f, Request("GET", "/", {"X-Multi: a", "x-multi: b"}));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->result_int(), 200);
  const Echo echo = ParseEcho(*r);
  // Both spellings sent by the visitor are one field, so "one" replaces "a" and "b" together and
  // is not added beside them.
  EXPECT_EQ(echo.Values("X-Multi"), std::vector<std::string>{"one"});
  EXPECT_EQ(echo.Values("X-Token"), std::vector<std::string>{"k"});
  // Without the override the backend would see public.example, as Request writes it.
  EXPECT_EQ(echo.Values("Host"), std::vector<std::string>{"internal.test"});
}

TEST(FrontChain, ResponseOverrideReplacesAllValuesButNotRefusals) {
  Backend backend;
  cmd::httpCommandOptions opts;
  // The name is matched without regard to case and ends at the colon; the rest, with its equals
  // sign, is the value.
  opts.responseHeader = {"set-cookie:only=1", "X-Added:yes"};
  opts.keyAuthList = {"k"};
  Front f(opts, backend.Port());
  auto r = Send(f, Request("GET", "/multi", {"X-Token: k"}));
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> cookies;
  for (const auto& field : *r) {
    if (field.name_string() == "Set-Cookie") cookies.emplace_back(field.value());
  }
  // The backend sets a=1 and b=2 on this path; one replacement stands for both.
  EXPECT_EQ(cookies, std::vector<std::string>{"only=1"});
  EXPECT_EQ((*r)["X-Added"], "yes");
  // Without the token the key check answers itself, so the service's answer, to which overrides
  // apply, does not exist.
  auto refused = Send(f, Request("GET", "/multi"));
  EXPECT_EQ(refused->result_int(), 401);
  EXPECT_EQ(refused->count("X-Added"), 0u);
}

// The allowance itself is the limiter's table; here only that the option reaches it and a
// refusal is the plain 429.
TEST(FrontChain, RateLimitOptionRefusesWithAPlain429) {
  Backend backend;
  cmd::httpCommandOptions opts;
  opts.rateLimitValue = 2;
  Front f(opts, backend.Port());
  // The three requests share one connection, so the test also needs it to stay open after the
  // first 429.
  Client c(f.Address());
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    c.Send(Request("GET", "/"));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    statuses.push_back(r->result_int());
    if (r->result_int() == 429) {
      EXPECT_EQ(r->body(), "Too Many Requests\n");
    }
  }
  // A limit of 2 lets one request through, just as the limit of 8 above lets seven.
  EXPECT_THAT(statuses, ::testing::ElementsAre(200, 429, 429));
}

TEST(FrontWebhook, SignedBodiesPassUnchangedAndAnythingElseIsRefused) {
  Backend backend;
  const std::string body = "{\"action\":\"opened\",\"n\":1}";
  const std::string digest = front::HMACSHA256Hex("s3cret", body);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string tampered = body;
  // Turns "action" into "aXtion". The length stays the same, so only the digest can tell the
  // bodies apart.
  tampered[3] = 'X';
  struct Case {
    const char* provider;
    std::string header;
    std::string sent;
    int want;
  };
  // The tag sha256= belongs to the GitHub form and is refused in the Sentry form, and hex digits
  // must be in lower case. Provider names match in other letter cases but not with a blank in
  // front, and a name that is not known refuses even a correct signature instead of switching the
  // check off. The GitLab form compares the secret itself, letter case included.
  const std::vector<Case> cases = {
      {"GitHub", "X-Hub-Signature-256: sha256=" + digest, body, 200},
      {"github", "x-hub-signature-256: sha256=" + digest, tampered, 401},
      {"github", "X-Hub-Signature-256: sha256=" + upper, body, 401},
      {"github", "X-Hub-Signature-256: " + digest, body, 401},
      {"github", "X-Other: 1", body, 401},
      {"sentry", "Sentry-Hook-Signature: " + digest, body, 200},
      {"sentry", "Sentry-Hook-Signature: sha256=" + digest, body, 401},
      {"gitlab", "X-Gitlab-Token: s3cret", body, 200},
      {"gitlab", "X-Gitlab-Token: S3cret", body, 401},
      {"bitbucket", "X-Hub-Signature-256: sha256=" + digest, body, 401},
      {" github", "X-Hub-Signature-256: sha256=" + digest, body, 401},
  };
  for (const auto& c : cases) {
    // Options are fixed when a front starts, so each case gets its own front; the backend is
    // shared.
    cmd::httpCommandOptions opts;
    opts.verifyWebhookProvider = c.provider;
    opts.verifyWebhookSecret = "s3cret";
    Front f(opts, backend.Port());
    auto r = Send(f, Request("POST", "/hook", {c.header}, c.sent));
    ASSERT_TRUE(r.has_value()) << c.provider << " " << c.header;
    EXPECT_EQ(r->result_int(), c.want) << c.provider << " " << c.header;
    if (c.want == 200) {
      // The check has to read the body to verify it, so this makes sure the backend still gets all
      // of it afterwards.
      EXPECT_EQ(ParseEcho(*r).json["body_sha256"], Sha256Hex(c.sent)) << c.provider;
    } else {
      EXPECT_EQ(r->body(), "Unauthorized\n");
    }
  }
}

TEST(FrontChain, AnEmptyKeyOrWebhookSecretAdmitsNothing) {
  Backend backend;
  const std::string body = "{}";
  struct Case {
    const char* name;
    cmd::httpCommandOptions opts;
    std::vector<std::string> headers;
    int want;
  };
  // With an empty secret a plain comparison would succeed for an empty or absent token, and a
  // signature made with the empty key is arithmetically correct. Each of these must still be
  // refused. An empty key in a list is ignored by itself and does not disable the others, as the
  // pair of cases with "k" shows.
  const std::vector<Case> cases = {
      {"empty key, empty token", {.keyAuthList = {""}}, {"X-Token:"}, 401},
      {"empty key, no token", {.keyAuthList = {""}}, {}, 401},
      {"empty key beside a real one", {.keyAuthList = {"", "k"}}, {"X-Token: "}, 401},
      {"the real one still admits", {.keyAuthList = {"", "k"}}, {"X-Token: k"}, 200},
      {"gitlab, empty token", {.verifyWebhookProvider = "gitlab"}, {"X-Gitlab-Token:"}, 401},
      {"gitlab, no token", {.verifyWebhookProvider = "gitlab"}, {}, 401},
      {"github signed with the empty key",
       {.verifyWebhookProvider = "github"},
       {"X-Hub-Signature-256: sha256=" + front::HMACSHA256Hex("", body)},
       401},
      {"sentry signed with the empty key",
       {.verifyWebhookProvider = "sentry"},
       {"Sentry-Hook-Signature: " + front::HMACSHA256Hex("", body)},
       401},
  };
  for (const auto& c : cases) {
    Front f(c.opts, backend.Port());
    auto r = Send(f, Request("POST", "/hook", c.headers, body));
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->result_int(), c.want) << c.name;
  }
}

TEST(FrontWebhook, OversizedBodyIsRefusedUnread) {
  Backend backend;
  cmd::httpCommandOptions opts;
  opts.verifyWebhookProvider = "github";
  opts.verifyWebhookSecret = "s3cret";
  Front f(opts, backend.Port());
  Client c(f.Address());
  // Only the header is sent: an answer proves the body was not waited for.
  c.Send(fmt::format("POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", front::kMaxWebhookBodyBytes + 1));
  // One byte over the limit is the smallest size that has to be refused, and the announced length
  // is enough to decide it.
  auto r = c.Read();
  // The request carries no signature either; 413 and not 401 shows that the size is judged first.
  ExpectPlainRefusal(r, 413, "Request Entity Too Large\n");
}

}  // namespace
}  // namespace lumo
