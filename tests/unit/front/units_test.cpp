/*
 * Exercises the front's small building blocks by direct calls: page templates, header parsing,
 * byte ranges, dates, content types, rate limiting, JSON answers, local URLs and the embedded
 * pages. Most tests walk a table of inputs with the exact result or error text wanted, and name
 * the failing case in the message. The rate limiter runs against a manual clock, so its windows
 * open only when a test advances the time. Coroutines are spawned on a local io_context that the
 * test runs itself, with the result read from a future afterwards. Each test builds its own
 * objects, so none depends on another's order.
 */
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cmd/http_front.h"
#include "embed/lumoproxy.h"
#include "front/basic_auth.h"
#include "front/byte_range.h"
#include "front/file_server.h"
#include "front/file_system.h"
#include "front/pages.h"
#include "front/template.h"
#include "front/verify_webhook_handler.h"
#include "httpext/content_type.h"
#include "httpext/header_map.h"
#include "httpext/http_date.h"
#include "httpext/json_response.h"
#include "httpext/source_ips.h"
#include "manual_clock.h"
#include "ratelimit/rate_limit.h"

namespace lumo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using lumo::testing::ManualClock;
using namespace std::chrono_literals;

// Blanks inside the braces are optional, and a placeholder with no value renders as nothing rather
// than failing.
TEST(Template, FillsPlaceholdersWithEscapedText) {
  auto t = front::Template::Parse("t.html", "<p>{{ .IP }} #{{.RequestID}}</p>{{ .Missing }}");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  // The RequestID literal converts from a C string, so it ends at the \0 and the z after it never
  // reaches Render.
  EXPECT_EQ(t->Render({{"IP", "10.0.0.1"}, {"RequestID", "<b>\"x\"&'y'\0z"}}),
            "<p>10.0.0.1 #&lt;b&gt;&#34;x&#34;&amp;&#39;y&#39;</p>");
  // The explicit length of 3 carries the NUL into the value, and it comes out as U+FFFD, the bytes
  // EF BF BD. The wanted literal is split before the b because b is a hex digit and would
  // otherwise be read as part of the \xBD escape.
  EXPECT_EQ(t->Render({{"RequestID", std::string("a\0b", 3)}}), "<p> #a\xEF\xBF\xBD" "b</p>");
}

TEST(Template, RefusesWhatItCannotRender) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The error names the template and the line where the action stands: the first text has one
  // newline before its braces, hence p.html:2. Only a dot followed by a single plain name is
  // accepted, so conditions, a bare dot, names starting with a digit and dotted chains are all
  // refused at parse time, before anything is rendered.
  const Case cases[] = {
      {"a\n{{ .Key", "template: p.html:2: unclosed action"},
      {"{{ if .X }}", "template: p.html:1: unsupported action \"if .X\""},
      {"{{ . }}", "template: p.html:1: unsupported action \".\""},
      {"{{ .9x }}", "template: p.html:1: unsupported action \".9x\""},
      {"{{ .A.B }}", "template: p.html:1: unsupported action \".A.B\""},
  };
  for (const auto& c : cases) {
    auto t = front::Template::Parse("p.html", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Text(), c.error);
  }
}

TEST(Pages, EachPageHasItsStatusAndPlaceholders) {
  struct Case {
    const char* name;
    const char* status;
    const char* title;
  };
  for (const Case& c : {Case{"401.html", "401", "Доступ ограничен"}, Case{"403.html", "403", "Доступ ограничен"},
                        Case{"502.html", "502", "Ресурс не отвечает"}}) {
    const front::Template page = front::loadTemplate(c.name);
    // One map serves all three pages, and both RequestID and Error hold angle brackets, so a page
    // that put a value in unescaped would show it here.
    const std::string html = page.Render({{"IP", "192.0.2.1"}, {"RequestID", "req-<1>"}, {"Port", "8080"},
                                          {"Error", "dial <refused>"}});
    EXPECT_TRUE(html.starts_with("<html>\n")) << c.name;
    EXPECT_TRUE(html.ends_with("</html>\n")) << c.name;
    EXPECT_THAT(html, HasSubstr(std::string("<title>") + c.title + "</title>"));
    EXPECT_THAT(html, HasSubstr(std::string("<h1>") + c.title + "</h1>"));
    EXPECT_THAT(html, HasSubstr(std::string("<h2>Код ошибки: ") + c.status + "</h2>"));
    EXPECT_THAT(html, HasSubstr("Lumo</a> #req-&lt;1&gt;</p>"));
    EXPECT_THAT(html, HasSubstr("JetBrains Mono"));
    // The type is detected from the content itself, so a page must keep opening with its html tag
    // to be recognised as HTML.
    EXPECT_EQ(httpext::DetectContentType(html), "text/html; charset=utf-8");
  }
  const std::string bad = front::loadTemplate("403.html").Render({{"IP", "192.0.2.1"}});
  EXPECT_THAT(bad, HasSubstr("192.0.2.1"));
  const std::string proxy = front::loadTemplate("502.html").Render({{"Port", "10.0.0.2:3000"}, {"Error", "x&y"}});
  EXPECT_THAT(proxy, HasSubstr("<b>localhost:10.0.0.2:3000</b>"));
  EXPECT_THAT(proxy, HasSubstr("<span class=\"error\">x&amp;y</span>"));
}

// EXPECT_EXIT runs the call in a child process and matches the text against its stderr, so the
// exit does not end the test program. GoogleTest runs suites whose names end in DeathTest before
// the others.
TEST(PagesDeathTest, MissingPageEndsTheProgram) {
  EXPECT_EXIT((void)front::loadTemplate("404.html"), ::testing::ExitedWithCode(1),
              "Failed to read template file: open 404.html: file does not exist");
}

TEST(ParseBasicAuth, ReadsOnlyWellFormedCredentials) {
  struct Case {
    const char* header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The scheme is matched in either case and followed by exactly one blank. The decoded text
  // splits at its first colon, so user:pa:ss gives the password pa:ss, and either half may be
  // empty. In the stray bits case the final N is 13, binary 001101; with one padding sign its two
  // low bits belong to no byte and must be zero, but here they are 01.
  const Case cases[] = {
      {"Basic dXNlcjpwYXNz", std::pair{"user", "pass"}},
      {"basic dXNlcjpwYXNz", std::pair{"user", "pass"}},
      {"BASIC dXNlcjpwYTpzcw==", std::pair{"user", "pa:ss"}},  // user:pa:ss
      {"Basic OnB3", std::pair{"", "pw"}},                      // :pw
      {"Basic dXNlcjo=", std::pair{"user", ""}},
      {"Basic dXNlcg==", std::nullopt},       // no colon
      {"Basic  dXNlcjpwYXNz", std::nullopt},  // two blanks
      {"Basic dXNlcjpwYXNz\n", std::nullopt},
      {"Basic dXNlcjpwYXN", std::nullopt},    // not a multiple of four
      {"Basic dXNlcjpwYXM=x", std::nullopt},
      {"Basic dXNlcjpwYXN=", std::nullopt},   // stray bits under the padding
      {"Basic dXNlc=pwYXNz", std::nullopt},
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"Basic", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(front::ParseBasicAuth(c.header), c.want) << c.header;
}

TEST(SourceIPs, PrefersForwardedThenRealIpThenRemote) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote;
    std::vector<std::string> want;
  };
  // A source is used only if it yields at least one valid address; otherwise the next one is
  // tried. With "nothing" in X-Forwarded-For, the answer therefore comes from X-Real-Ip, and with
  // junk in its first line it comes from the remote address, even though a second line holds a
  // good one.
  const std::vector<Case> cases = {
      {"forwarded list", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "127.0.0.1:5", {"203.0.113.7", "10.0.0.1"}},
      {"junk skipped, blanks trimmed", {{"X-Forwarded-For", "junk, \t192.0.2.4 "}}, "127.0.0.1:5", {"192.0.2.4"}},
      {"mapped address", {{"X-Forwarded-For", "::ffff:10.1.2.3"}}, "", {"10.1.2.3"}},
      {"only first line counts", {{"X-Forwarded-For", "junk"}, {"X-Forwarded-For", "192.0.2.9"}}, "[::1]:9", {"::1"}},
      {"real ip", {{"X-Forwarded-For", "nothing"}, {"X-Real-Ip", "2001:db8::1"}}, "127.0.0.1:5", {"2001:db8::1"}},
      {"real ip is not trimmed", {{"X-Real-Ip", " 192.0.2.1"}}, "127.0.0.1:5", {"127.0.0.1"}},
      {"remote without port", {}, "192.0.2.55", {"192.0.2.55"}},
      {"nothing", {}, "somewhere", {}},
  };
  for (const auto& c : cases) {
    httpext::Request r;
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    r.remoteAddr = c.remote;
    std::vector<std::string> got;
    for (const auto& ip : httpext::SourceIPs(r)) got.push_back(ip.String());
    EXPECT_EQ(got, c.want) << c.name;
    // FirstSourceIP must agree with the front of the full list in every case, including the one
    // where there is no address at all.
    const auto first = httpext::FirstSourceIP(r);
    EXPECT_EQ(first ? first->String() : "", c.want.empty() ? "" : c.want.front()) << c.name;
  }
  // The server parses the remote address once per connection; that address stands in for it.
  httpext::Request r;
  // The text is deliberately not an address, so the result can only come from remoteIP.
  r.remoteAddr = "unparsable";
  r.remoteIP = core::ParseIP("192.0.2.8");
  EXPECT_EQ(httpext::FirstSourceIP(r)->String(), "192.0.2.8");
  EXPECT_EQ(httpext::SourceIPs(r).front().String(), "192.0.2.8");
  // A forwarding header still wins over the address parsed beforehand.
  r.header.Add("X-Real-Ip", "192.0.2.9");
  EXPECT_EQ(httpext::FirstSourceIP(r)->String(), "192.0.2.9");
}

TEST(HeaderMap, CanonicalNamesAndCaseBlindLookup) {
  EXPECT_EQ(httpext::CanonicalHeaderKey("x-request-id"), "X-Request-Id");
  EXPECT_EQ(httpext::CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  // A blank is not allowed in a header name, so the text is returned unchanged instead of being
  // half converted.
  EXPECT_EQ(httpext::CanonicalHeaderKey("bad header"), "bad header");
  httpext::HeaderMap h;
  h.Add("x-multi", "a");
  h.Add("X-MULTI", "b");
  // Both spellings land in one field under the canonical name, with the values in the order they
  // were added.
  EXPECT_EQ(h.Fields().front().name, "X-Multi");
  EXPECT_THAT(*h.Values("x-Multi"), ElementsAre("a", "b"));
  h.Set("x-multi", "c");
  EXPECT_THAT(*h.Values("X-Multi"), ElementsAre("c"));
  h.Del("X-MULTI");
  EXPECT_TRUE(h.Empty());
  EXPECT_TRUE(httpext::HasToken("keep-alive, Upgrade", "upgrade"));
  // Tokens are compared whole, so a longer word that merely begins with the wanted one does not
  // count.
  EXPECT_FALSE(httpext::HasToken("upgraded", "upgrade"));
}

// The map keeps its own bytes: what it gives out must outlive the caller's strings, the map's
// growth past its first block and field list, moves, and the map it was copied from.
TEST(HeaderMap, KeepsItsOwnBytes) {
  httpext::HeaderMap h;
  {
    std::string name = "x-first";
    std::string value(40, 'v');
    h.Add(name, value);
    // Both strings are overwritten in place while still alive, so a map that had kept views of
    // them would now show # signs.
    name.assign(name.size(), '#');
    value.assign(value.size(), '#');
  }
  // This view is taken before the map grows and is checked again after 300 more fields and after
  // its own field is replaced, so storage that moved on growth would leave it dangling.
  const std::string_view first = h.Get("X-First");
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {  // many blocks and field lists
    // Lengths run from 0 to 49, so empty values are stored too. The last one, for i = 299, is 49
    // times the letter n.
    want.push_back(std::string(i % 50, static_cast<char>('a' + i % 26)));
    h.Add(fmt::format("X-Field-{}", i), want.back());
  }
  EXPECT_EQ(first, std::string(40, 'v'));
  // A value taken from the map itself may go back into it.
  h.Set("X-Copy", h.Get("X-Field-299"));
  // The new value is a piece of the one it replaces, so the map has to copy the bytes before it
  // lets go of the old value.
  h.Set("X-First", h.Get("X-First").substr(0, 3));
  EXPECT_EQ(h.Get("X-Copy"), want.back());
  EXPECT_EQ(h.Get("X-First"), "vvv");
  EXPECT_EQ(first, std::string(40, 'v')) << "a replaced value's bytes stay until the map is cleared";

  auto copy = std::make_unique<httpext::HeaderMap>(h);
  httpext::HeaderMap moved = std::move(h);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(copy->Get(fmt::format("x-field-{}", i)), want[i]) << i;
    ASSERT_EQ(moved.Get(fmt::format("X-Field-{}", i)), want[i]) << i;
  }
  httpext::HeaderMap assigned;
  assigned.Add("X-Old", "gone");
  assigned = *copy;
  // The copy is destroyed before assigned is read, so any bytes still shared between the two would
  // be gone by then.
  copy.reset();
  EXPECT_FALSE(assigned.Has("X-Old"));
  EXPECT_EQ(assigned.Get("X-Field-123"), want[123]);
  // The 302 fields are X-First, the 300 numbered ones and X-Copy; X-Old was replaced by the
  // assignment.
  EXPECT_EQ(assigned.Fields().size(), 302u);

  moved.Clear();
  EXPECT_TRUE(moved.Empty());
  moved.Add("a b", "not a token");  // kept as it came, and never written out
  EXPECT_EQ(moved.Fields().front().name, "a b");
  EXPECT_FALSE(moved.Fields().front().tokenName);
}

TEST(HeaderMap, HeaderLinesCannotBeSplitByTheirValues) {
  std::string out;
  httpext::AppendHeaderLine(out, "X-A", "plain");
  httpext::AppendHeaderLine(out, "X-B", "one\r\nX-Injected: 1\rtwo\nthree");
  httpext::AppendHeaderLine(out, "Bad Name", "dropped");
  // CR and LF each turn into one blank, so a CRLF pair leaves two and the injected text stays
  // within the X-B line. The line with the bad name is left out entirely.
  EXPECT_EQ(out, "X-A: plain\r\nX-B: one  X-Injected: 1 two three\r\n");
  // The same through a map: a name that is no token never reaches the wire, however set.
  httpext::HeaderMap h;
  h.Set("Bad Name", "dropped");
  h.Add("", "dropped");
  h.Add("x-c", "kept\r\nX-Injected: 2");
  h.Add("Bad Name", "dropped too");
  out.clear();
  httpext::AppendHeaderLines(out, h);
  EXPECT_EQ(out, "X-C: kept  X-Injected: 2\r\n");
  h.Set("X-C", "\nset\r");
  // The cleaning happens when the value is stored, not only when it is written, so Get already
  // returns the blanks.
  EXPECT_EQ(h.Get("X-C"), " set ") << "what handlers and the inspector see is what goes out";
}

TEST(HeaderMap, HeaderLinesAddExactlyTheirBytesWhileTheHeadGrows) {
  // Lines of many sizes, so that the head outgrows its capacity again and again.
  std::string out, want;
  // Values grow from 0 to 295 bytes. The empty one at i = 0 still gives a full line, with the
  // colon, the blank and the CRLF.
  for (std::size_t i = 0; i < 60; ++i) {
    const std::string name = "X-" + std::string(1 + i % 7, 'n');
    const std::string value(i * 5, static_cast<char>('a' + i % 26));
    httpext::AppendHeaderLine(out, name, value);
    want += name + ": " + value + "\r\n";
  }
  EXPECT_EQ(out, want);
}

TEST(ParseRange, FollowsByteRangeRules) {
  struct Case {
    const char* value;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;  // start, length
    const char* error;
  };
  // All cases use a file of 10 bytes. An empty list without an error means the whole file is
  // served. A range past the end is cut, so 8-20 becomes start 8, length 2, and one that misses
  // the file is dropped as long as another fits. The byte total is taken before merging: 0-5,1-6
  // asks for 6 + 6 = 12 and gets the whole file, while 1-2,-8 asks for 2 + 8 = 10 and is merged
  // into start 1, length 9.
  const Case cases[] = {
      {"", {}, nullptr},
      {"bytes=0-4", {{0, 5}}, nullptr},
      {"bytes=5-", {{5, 5}}, nullptr},
      {"bytes=-3", {{7, 3}}, nullptr},
      {"bytes=-30", {{0, 10}}, nullptr},
      {"bytes=8-20", {{8, 2}}, nullptr},
      {"bytes=0-1, 3-4", {{0, 2}, {3, 2}}, nullptr},
      {"bytes=20-30, 1-1", {{1, 1}}, nullptr},
      // Overlapping and adjacent ranges merge, in file order.
      {"bytes=0-0,0-0,0-0", {{0, 1}}, nullptr},
      {"bytes=6-7,0-1,2-3", {{0, 4}, {6, 2}}, nullptr},
      {"bytes=1-2,-8", {{1, 9}}, nullptr},
      // Asking for more bytes than the file holds gets the whole file.
      {"bytes=0-5,1-6", {}, nullptr},
      {"bytes=0-,0-", {}, nullptr},
      {"bytes=10-", {}, "invalid range: failed to overlap"},
      {"bytes=-0", {}, "invalid range: failed to overlap"},
      {"bytes=4-2", {}, "invalid range"},
      {"bytes=x-2", {}, "invalid range"},
      {"bytes=1", {}, "invalid range"},
      {"items=0-1", {}, "invalid range"},
      {"bytes=--1", {}, "invalid range"},
  };
  for (const auto& c : cases) {
    auto got = front::ParseRange(c.value, 10);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().Text(), c.error) << c.value;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.value;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (auto r : *got) pairs.emplace_back(r.start, r.length);
    EXPECT_EQ(pairs, c.want) << c.value;
  }
}

TEST(ParseRange, ManyPartsServeTheWholeFile) {
  // Builds one-byte ranges: a step of 2 gives 0-0,2-2,4-4 with gaps that keep them apart, and a
  // step of 1 gives neighbours that merge.
  const auto spread = [](int parts, int step) {
    std::string v = "bytes=0-0";
    for (int i = 1; i < parts; ++i) v += fmt::format(",{}-{}", i * step, i * step);
    return v;
  };
  auto hundred = front::ParseRange(spread(100, 2), 1000);
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->size(), 100u);
  // One hundred separate ranges are the most that are honoured; the 101st turns the answer into
  // the whole file.
  auto tooMany = front::ParseRange(spread(101, 2), 1000);
  ASSERT_TRUE(tooMany.has_value());
  EXPECT_TRUE(tooMany->empty());
  // 101 adjacent one-byte parts are one range.
  auto adjacent = front::ParseRange(spread(101, 1), 1000);
  ASSERT_TRUE(adjacent.has_value());
  ASSERT_EQ(adjacent->size(), 1u);
  EXPECT_EQ(adjacent->front().length, 101u);

  // A flood of parts is not even read to its end: the whole file, not 250,000 entries.
  std::string flood = "bytes=0-0";
  for (int i = 1; i < 250'000; ++i) flood += ",0-0";
  // The flood asks for 250,000 bytes in total, well under the 2 MiB size, so the rule on asking
  // for too many bytes cannot explain the empty list. The parts would also merge into a single
  // range, so the number of parts read must be what stops it.
  auto whole = front::ParseRange(flood, 2 * 1024 * 1024);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->empty());
}

TEST(CleanPath, NeverClimbsAboveTheRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},           {"", "/"},           {"/a/b/", "/a/b"},  {"/a/../../b", "/b"},
      {"/../../etc/x", "/etc/x"}, {"/./a//b/.", "/a/b"}, {"/..", "/"}, {"/a/..", "/"},
      {"/...", "/..."},
  };
  // A .. at the root is simply dropped, an empty path becomes the root, and a trailing slash is
  // removed. Three dots are an ordinary name.
  for (const auto& [in, want] : cases) EXPECT_EQ(front::CleanPath(in), want) << in;
}

TEST(HTTPDate, FormatsAndParsesIMFFixdate) {
  EXPECT_EQ(httpext::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpext::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpext::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(httpext::ParseHTTPDate("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);
  // The older date form with a full weekday name and a two-digit year is not accepted; it yields
  // no value rather than a guess.
  EXPECT_FALSE(httpext::ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT").has_value());
  EXPECT_FALSE(httpext::ParseHTTPDate("Sun, 06 Foo 1994 08:49:37 GMT").has_value());
}

TEST(DetectContentType, KnowsPagesTextAndBinary) {
  EXPECT_EQ(httpext::DetectContentType("<html>\n<head>"), "text/html; charset=utf-8");
  EXPECT_EQ(httpext::DetectContentType("  <!DOCTYPE html>"), "text/html; charset=utf-8");
  EXPECT_EQ(httpext::DetectContentType("hello"), "text/plain; charset=utf-8");
  EXPECT_EQ(httpext::DetectContentType("\x89PNG\r\n\x1a\nxxxx"), "image/png");
  EXPECT_EQ(httpext::DetectContentType(std::string("\x01\x02", 2)), "application/octet-stream");
  EXPECT_EQ(httpext::TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(httpext::TypeByExtension(".unknown"), "");
}

TEST(HMACSHA256Hex, MatchesRFC4231) {
  // RFC 4231 test case 2.
  EXPECT_EQ(front::HMACSHA256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The one table of the allowance rule: fewer than `limit` requests pass per window, in
// every window. The front's and the program's tests only check that the limiter is wired in.
TEST(RateLimit, LetsOneLessThanTheLimitThroughPerWindow) {
  // The allowance is limit - 1, and never below zero: a limit of 3 lets 2 requests through, while
  // 1, 0 and -5 let none through.
  const struct {
    std::int64_t limit;
    int passes;
  } cases[] = {{-5, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {8, 7}, {20, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ManualClock clock;
    ratelimit::RateLimit rt(c.limit, 1s, clock);
    rt.Start();
    for (int window = 0; window < 3; ++window) {
      // The ticker must be asleep again before requests are made or the clock moves; otherwise the
      // count could race with the tick that opens the window.
      ASSERT_TRUE(clock.AwaitSleepers(1)) << "the window's tick never finished";
      int passed = 0;
      // Five more requests than the allowance are made, so a limiter that lets too many through is
      // caught as well as one that lets too few through.
      for (int i = 0; i < c.passes + 5; ++i) passed += rt.Allow() ? 1 : 0;
      EXPECT_EQ(passed, c.passes) << "window " << window;
      clock.Advance(1s);
    }
    rt.Stop();
  }
  // This limiter is never started, yet its first request passes, so the first allowance does not
  // depend on the ticker.
  ratelimit::RateLimit huge(std::int64_t{1} << 40, std::chrono::hours(1));
  EXPECT_TRUE(huge.Allow());  // clamped, not wrapped to a negative limit
}

TEST(RateLimit, WindowsFollowTheStartNotTheRequests) {
  ManualClock clock;
  // A limit of 2 means one request per window, so each window shows one pass and then refusals.
  ratelimit::RateLimit rt(2, 1s, clock);
  rt.Start();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(600ms);
  EXPECT_TRUE(rt.Allow());
  EXPECT_FALSE(rt.Allow());
  clock.Advance(399ms);  // still the first window
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_FALSE(rt.Allow());
  clock.Advance(1ms);  // one period after Start, however late the requests came
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_TRUE(rt.Allow());
  // A late tick does not shift the windows after it: 2.5 periods on, the third is open.
  clock.Advance(2500ms);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_TRUE(rt.Allow());
  EXPECT_FALSE(rt.Allow());
  clock.Advance(499ms);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_FALSE(rt.Allow());
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_TRUE(rt.Allow());
  rt.Stop();
}

TEST(RateLimit, StopEndsTheTickerAndStartResumesIt) {
  ManualClock clock;
  ratelimit::RateLimit rt(2, 1s, clock);
  rt.Start();
  rt.Start();  // a second start changes nothing
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_TRUE(rt.Allow());
  EXPECT_FALSE(rt.Allow());
  rt.Stop();
  // No sleeper is left right after Stop, so Stop must wait for the ticker to leave the clock. The
  // clock is a local of this test, and a ticker that outlived Stop could still be using it.
  EXPECT_EQ(clock.Sleepers(), 0u) << "Stop returned before the ticker ended";
  rt.Stop();  // a second stop returns at once
  clock.Advance(10s);
  EXPECT_FALSE(rt.Allow()) << "a window opened without a ticker";
  rt.Start();
  ASSERT_TRUE(clock.AwaitSleepers(1));
  // One period after the restart is enough for a window to open again, whatever time passed
  // without a ticker.
  clock.Advance(1s);
  ASSERT_TRUE(clock.AwaitSleepers(1));
  EXPECT_TRUE(rt.Allow());
  rt.Stop();
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(RequestReadBody, StopsAtTheBound) {
  boost::asio::io_context ioc;
  const auto read = [&](std::string body, std::int64_t declared, std::size_t max) {
    httpext::Request r;
    r.contentLength = declared;
    r.body = std::make_shared<httpext::MemoryBodyReader>(std::move(body));
    auto future = boost::asio::co_spawn(ioc, r.ReadBody(max), boost::asio::use_future);
    // An io_context that has run out of work stays stopped, and run would then return at once.
    // Without the restart, the second call of this lambda would never execute its coroutine, and
    // get would block for ever.
    ioc.restart();
    ioc.run();
    return future.get();
  };
  // The bound is inclusive: three bytes pass a maximum of three.
  EXPECT_EQ(read("abc", 3, 3).value(), "abc");
  EXPECT_TRUE(read("abcd", -1, 3).error().Is(httpext::kErrTooLarge));  // chunked, found while reading
  // The body is empty, so only the declared length of 4 can cause this refusal.
  EXPECT_TRUE(read("", 4, 3).error().Is(httpext::kErrTooLarge));       // declared, refused unread
}

// RecordingWriter keeps what a handler answered.
struct RecordingWriter final : httpext::ResponseWriter {
  httpext::HeaderMap header;
  // Zero means that no status has been set yet.
  int status = 0;
  std::string body;
  httpext::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status stays; later calls change nothing.
    if (status == 0) status = s;
  }
  httpext::Task<core::Status> Write(std::string_view bytes) override {
    // Writing a body without a status before it implies 200.
    if (status == 0) status = 200;
    body += bytes;
    co_return core::Status{};
  }
  httpext::Task<core::Status> Flush() override { co_return core::Status{}; }
  httpext::Task<core::Result<std::unique_ptr<httpext::UpgradedConn>>> Upgrade() override {
    co_return core::Fail("cannot switch protocols");
  }
};

TEST(JSONResponse, ErrorObjectsAndWriting) {
  struct Case {
    int status;
    const char* code;
    bool withError;
    const char* body;
  };
  const Case cases[] = {
      {404, "", false, R"({"code":"NotFound"})"},
      {403, "", false, R"({"code":"Forbidden"})"},
      // <, > and & are escaped in every JSON text we serve.
      {500, "Response encode error", true, R"({"code":"Response encode error","error":"bad \u003cvalue\u003e \u0026"})"},
      {500, "", true, R"({"code":"InternalServerError","error":"bad \u003cvalue\u003e \u0026"})"},
      {418, "", true, R"({"error":"bad \u003cvalue\u003e \u0026"})"},
      {418, "", false, R"({})"},
  };
  const core::Error err("bad <value> &");
  // An explicit code wins over the name derived from the status, and 418 has no such name here, so
  // its code member is left out. A null error pointer leaves out the error member, which can
  // reduce the object to {}.
  for (const auto& c : cases) {
    auto r = httpext::Error(c.status, c.code, c.withError ? &err : nullptr);
    EXPECT_EQ(r.Body(), c.body) << c.status;
    EXPECT_EQ(r.Code(), c.status);
    EXPECT_EQ(r.Error().has_value(), c.withError);
  }
  boost::asio::io_context ioc;
  RecordingWriter w;
  // The type set beforehand must be replaced, not joined by a second value, which is why all
  // values of the field are checked below.
  w.header.Set("Content-Type", "text/plain");
  auto done = boost::asio::co_spawn(ioc, httpext::JSON(201, "[]").WriteTo(w), boost::asio::use_future);
  ioc.run();
  ASSERT_TRUE(done.get().has_value());
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "[]");
  EXPECT_THAT(*w.header.Values("Content-Type"), ElementsAre("application/json"));
  RecordingWriter empty;
  auto none = boost::asio::co_spawn(ioc, httpext::Respond(204, "ignored").WriteTo(empty), boost::asio::use_future);
  // The first run left the context stopped, so it needs a restart before the second coroutine can
  // run.
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(none.get().has_value());
  EXPECT_EQ(empty.status, 204);
  // A 204 answer carries no body, so the text given to Respond is not written.
  EXPECT_EQ(empty.body, "");
}

TEST(LocalURL, FromPortArgument) {
  const std::pair<const char*, const char*> cases[] = {
      {"8080", "http://127.0.0.1:8080"},
      {"192.168.1.10:3000", "http://192.168.1.10:3000"},
      {"localhost:3000", "http://localhost:3000"},
      {"[::1]:3000", "http://[::1]:3000"},
      {"", "http://127.0.0.1:"},
  };
  for (const auto& [port, want] : cases) EXPECT_EQ(cmd::localURLText(port), want) << port;
  auto v6 = cmd::parseLocalURL("http://[::1]:3000");
  ASSERT_TRUE(v6.has_value());
  // The brackets belong to the URL's syntax only, so the parsed host comes without them.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "3000");
  auto empty = cmd::parseLocalURL("http://127.0.0.1:");
  ASSERT_TRUE(empty.has_value());
  // A colon with no port after it is accepted and leaves the port empty; refusing it is not the
  // parser's job.
  EXPECT_EQ(empty->port, "");
  auto bad = cmd::parseLocalURL(cmd::localURLText("80a"));
  ASSERT_FALSE(bad.has_value());
  // The bad port only comes to light in parsing, and the message quotes both the whole URL and the
  // part at fault.
  EXPECT_EQ(bad.error().Text(), "parse \"http://127.0.0.1:80a\": invalid port \":80a\" after host");
  EXPECT_FALSE(cmd::parseLocalURL(cmd::localURLText("a b:80")).has_value());
}

TEST(EmbeddedFileSystem, ImpliesFoldersAndHoldsTheSourceFiles) {
  auto fs = front::EmbeddedFileSystem(embed::lumoproxy());
  auto root = fs->ReadDir("");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->size(), 3u);
  // The empty name stands for the root, which is reported as a folder.
  EXPECT_TRUE(fs->Stat("")->dir);
  for (const char* name : {"401.html", "403.html", "502.html"}) {
    SCOPED_TRACE(name);
    // Binary mode keeps line endings as they are, so the embedded copy is compared with its source
    // byte for byte, and one that no longer matches the source fails here.
    std::ifstream source(std::string(LUMO_TEST_STATIC_DIR) + "/lumoproxy/" + name, std::ios::binary);
    ASSERT_TRUE(source) << "the page's source file is missing";
    const std::string want((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(fs->Stat(name).has_value());
    EXPECT_EQ(fs->Stat(name)->size, static_cast<std::uint64_t>(want.size()));
    EXPECT_EQ(*embed::lumoproxy().Read(name), want);
  }
  EXPECT_TRUE(fs->Stat("nope").error().Is(front::kErrNotFound));
}

}  // namespace
}  // namespace lumo
