/*
 * Drives the history handler between a fake client writer and a stubbed next handler, then checks
 * what the client got, what the history recorded and what was logged. Fixture wires these
 * together, and Serve runs the coroutine to its end, so the entry can be read as soon as it
 * returns. Rules with several outcomes are written as tables of cases. The log's layout and sink
 * are process-wide, so the tests that go through the layouts remove their sink before asserting
 * and put the colour layout back at the end.
 */
#include "httpext/history_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes.h"
#include "log_capture.h"
#include "logging/logger.h"

namespace lumo::httpext {
namespace {

using lumo::testing::FakeWriter;
using lumo::testing::MakeRequest;
using lumo::testing::RunTask;
using lumo::testing::StubHandler;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;


// Builds a next handler with a fixed answer. A status of 0 means WriteHeader is not called, and an
// empty body means Write is not called either. The coroutine reads its captures through the
// closure, which StubHandler keeps alive while it runs.
StubHandler::Body Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> header = {}) {
  return [=](ResponseWriter& w, Request&) -> Task<core::Status> {
    // Add, not Set, so a name listed twice sends both values.
    for (const auto& [name, value] : header) w.Header().Add(name, value);
    if (status != 0) w.WriteHeader(status);
    if (!body.empty()) co_return co_await w.Write(body);
    co_return core::Status{};
  };
}

// The handler holds a pointer to next, a member of the same object, so a Fixture has to stay where
// it was built. The writer is shared by all requests served through one fixture: its body grows
// and its first status stays.
struct Fixture {
  explicit Fixture(StubHandler::Body body, bool fileServer = false) : next(std::move(body)) {
    handler.NoColors = true;
    handler.FileServer = fileServer;
    handler.History = history;
    handler.Next = &next;
  }
  core::Status Serve(Request& r) { return RunTask(handler.ServeHTTP(w, r)); }
  // Returns the single recorded entry. The pointer is kept in last, so the reference stays valid
  // until the next call, and tests read further fields through last. With no entry at() throws,
  // which ends the test instead of reading past the end.
  const Entry& Only() {
    auto entries = history->Read();
    EXPECT_EQ(entries.size(), 1u);
    last = entries.at(0);
    return *last;
  }

  std::shared_ptr<RequestHistory> history = std::make_shared<RequestHistory>();
  StubHandler next;
  HistoryHandler handler;
  FakeWriter w;
  std::shared_ptr<const Entry> last;
};

// TerminalControls counts what a terminal would act on in a record: C0 bytes but its final
// line feed, DEL, C1 characters, escape sequences other than the colour layout's level tag,
// and bytes that are not UTF-8 (found by a real JSON encoder, which refuses them).
int TerminalControls(std::string record, bool levelTag) {
  constexpr std::string_view kTag = "\x1b[36mINFO\x1b[0m";
  // The tag holds two escape bytes of its own, which would be counted if it were left in place.
  if (levelTag && record.starts_with(kTag)) record.erase(0, kTag.size());
  if (record.ends_with('\n')) record.pop_back();
  int found = 0;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const auto c = static_cast<unsigned char>(record[i]);
    if (c < 0x20 || c == 0x7f) ++found;
    // In UTF-8 the C1 characters U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f. A no-break
    // space (c2 a0) and é (c3 a9) are therefore not counted.
    if (c == 0xc2 && i + 1 < record.size() && static_cast<unsigned char>(record[i + 1]) <= 0x9f) ++found;
  }
  try {
    (void)nlohmann::json(record).dump();
  } catch (const nlohmann::json::exception&) {
    // The encoder throws on the first invalid sequence, so bad UTF-8 adds one to the count however
    // many such bytes there are.
    ++found;
  }
  return found;
}

// UnquoteLogfmt undoes the quoting of a logfmt value that holds no control characters.
std::string UnquoteLogfmt(std::string_view quoted) {
  std::string out;
  // The bounds leave out the opening and closing quotes. After a backslash the next character is
  // taken as it is, so a doubled backslash becomes one and \" becomes a plain quote.
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\') ++i;
    out.push_back(quoted[i]);
  }
  return out;
}

// A visitor's method and path reach the user's terminal as visible escapes in every layout,
// so they cannot erase a line, forge one or set the clipboard; JSON records still parse.
TEST(HistoryHandler, ConsoleLineEscapesControlCharactersInEveryLayout) {
  struct Case {
    const char* method;
    const char* target;
    const char* shown;  // the start of the message, as a careful tool quotes it
  };
  const Case cases[] = {
      {"GET", "/%1b[2K", R"(GET /\x1b[2K)"},
      {"GET", "/a%0dINFO[0000] forged", R"(GET /a\rINFO[0000] forged)"},
      {"GET", "/%1b]52;c;ZXZpbA==%07", R"(GET /\x1b]52;c;ZXZpbA==\a)"},
      {"GET", "/%c2%9b31m", R"(GET /\u009b31m)"},
      {"GET", "/%9b2J", R"(GET /\x9b2J)"},
      {"GET", "/%7f%0a%09%00", R"(GET /\x7f\n\t\x00)"},
      {"GET", "/%1b[31mred", R"(GET /\x1b[31mred)"},
      {"GET", "/back%5cx1b", R"(GET /back\\x1b)"},
      {"GET", "/caf%c3%a9", "GET /café"},
      {"G\x1b[8mET", "/", R"(G\x1b[8mET /)"},
  };
  const logging::Layout layouts[] = {logging::Layout::ColorText, logging::Layout::PlainText, logging::Layout::Json};
  for (const auto layout : layouts) {
    for (const auto& c : cases) {
      // The dash and the status follow the request, so the comparison also shows that nothing in
      // the path cut the line short.
      const std::string want = std::string(c.shown) + " – 200 OK";
      const std::string label = fmt::format("layout {} target {}", static_cast<int>(layout), c.target);
      std::vector<std::string> records;
      logging::SetLayout(layout);
      logging::SetLevel(logging::Level::Info);
      logging::SetSink([&](std::string_view line) { records.emplace_back(line); });
      Fixture f(Answer(200, "ok"));
      f.handler.NoColors = layout == logging::Layout::PlainText;
      auto r = MakeRequest(c.method, c.target);
      // The outcome is only stored here. An ASSERT leaves the function at once, and the sink
      // refers to the local records, so it must be removed first.
      const bool served = f.Serve(r).has_value();
      logging::SetSink({});
      ASSERT_TRUE(served) << label;
      ASSERT_EQ(records.size(), 1u) << label;
      const std::string& record = records[0];
      EXPECT_EQ(TerminalControls(record, layout == logging::Layout::ColorText), 0) << label << ": " << record;
      switch (layout) {
        case logging::Layout::ColorText:
          // The first "] " ends the prefix before the message, even where the message has one of
          // its own, as in the forged INFO[0000] case. Only as many characters as want holds are
          // compared.
          EXPECT_EQ(record.substr(record.find("] ") + 2, want.size()), want) << label;
          break;
        case logging::Layout::PlainText: {
          const auto msg = record.find(" msg=");
          ASSERT_NE(msg, std::string::npos) << label;
          // " msg=" is 5 characters, and one more is taken off for the final line feed, hence 6.
          // This relies on msg being the last field of the record.
          EXPECT_EQ(UnquoteLogfmt(std::string_view(record).substr(msg + 5, record.size() - msg - 6)), want) << label;
          break;
        }
        case logging::Layout::Json: {
          // Parsing undoes JSON's own escaping, so what is compared is the message with its
          // visible escapes, the same text as in the other layouts.
          const auto json = nlohmann::json::parse(record);
          EXPECT_EQ(json.at("level"), "info") << label;
          EXPECT_EQ(json.at("msg"), want) << label;
          break;
        }
      }
    }
  }
  // The layout outlives this test, so it is put back for those that run after it in the same
  // process.
  logging::SetLayout(logging::Layout::ColorText);
}

// The tunnel's name comes from the user's file: in the colour layout it shows escaped like the
// rest of the line, a backslash as it is, and moves nothing in the terminal in any layout.
TEST(HistoryHandler, ConsoleLineNamesTheTunnelEscaped) {
  const struct {
    const char* tunnel;
    const char* shown;  // the colour layout's message
  } cases[] = {
      {"web", R"([web] GET /a\\b – 200 OK)"},
      {"w\\eb", R"([w\eb] GET /a\\b – 200 OK)"},
      {"w\x1b[2Kb", R"([w\x1b[2Kb] GET /a\\b – 200 OK)"},
      {"caf\xc3\xa9\xff\x7f", R"([café\xff\x7f] GET /a\\b – 200 OK)"},
  };
  const logging::Layout layouts[] = {logging::Layout::ColorText, logging::Layout::PlainText, logging::Layout::Json};
  for (const auto layout : layouts) {
    for (const auto& c : cases) {
      const std::string label = fmt::format("layout {} tunnel {}", static_cast<int>(layout), c.tunnel);
      std::vector<std::string> records;
      logging::SetLayout(layout);
      logging::SetLevel(logging::Level::Info);
      logging::SetSink([&](std::string_view line) { records.emplace_back(line); });
      Fixture f(Answer(200, "ok"));
      f.handler.NoColors = true;
      f.handler.Tunnel = c.tunnel;
      // %5C decodes to one backslash, which the path shows doubled, while the one in the tunnel
      // name w\eb is shown single. One request thus covers both rules.
      auto r = MakeRequest("GET", "/a%5Cb");
      const bool served = f.Serve(r).has_value();
      logging::SetSink({});
      ASSERT_TRUE(served) << label;
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_EQ(TerminalControls(records[0], layout == logging::Layout::ColorText), 0) << label << ": " << records[0];
      // Only this layout's wording is compared; for the other two the check above, that no control
      // characters get through, is enough.
      if (layout == logging::Layout::ColorText) {
        // The first "] " closes the record's prefix, so the text compared starts at the tunnel's
        // own bracket.
        EXPECT_EQ(records[0].substr(records[0].find("] ") + 2, std::string_view(c.shown).size()), c.shown) << label;
      }
    }
  }
  logging::SetLayout(logging::Layout::ColorText);
}

// Sends one request with a repeated User-Agent and a list of forwarded addresses: the first of
// each is recorded. The path is recorded and logged decoded, and an id is made because the request
// brings none.
TEST(HistoryHandler, RecordsEveryFieldOfAProxiedRequest) {
  lumo::testing::PlainLog log;
  Fixture f(Answer(201, "<made> & done", {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}));
  auto r = MakeRequest("POST", "/a%20b?x=1");
  r.header.Add("User-Agent", "curl/8.0");
  r.header.Add("User-Agent", "second");
  r.header.Add("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(f.Serve(r));

  const Entry& e = f.Only();
  EXPECT_EQ(e.ID.size(), 27u);
  EXPECT_EQ(e.Request.Method, "POST");
  EXPECT_EQ(e.Request.Path, "/a b");
  EXPECT_EQ(e.Request.UserAgent, "curl/8.0");
  EXPECT_EQ(e.Request.RemoteAddr, "203.0.113.7");
  // The new id is also written into the request's head, so the recorded head and the entry agree.
  EXPECT_EQ(e.Request.Headers.Get("X-Request-Id"), e.ID);
  // MakeRequest puts the host in a member of its own, and recording does not copy it into the
  // head.
  EXPECT_FALSE(e.Request.Headers.Has("Host"));
  EXPECT_EQ(e.Response.StatusCode, 201);
  EXPECT_EQ(e.Response.Status, "Created");
  EXPECT_EQ(e.Response.Body, "<made> & done");
  EXPECT_EQ(e.Response.BodySize, 13);
  EXPECT_THAT(*e.Response.Headers.Values("Set-Cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_GT(e.Duration.count(), 0);
  EXPECT_GE(e.CreateTime, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(e.CreateTime, std::chrono::system_clock::now());
  // The three escaped bytes are the UTF-8 form of the dash. ElementsAre with one matcher also
  // proves that the request gave exactly one line.
  EXPECT_THAT(log.Lines(), ElementsAre(::testing::HasSubstr("msg=\"POST /a b \xE2\x80\x93 201 Created\"\n")));
}

// Without an X-Forwarded-For header the connection's address is used, with its port and the
// brackets of an IPv6 address removed: "[::1]:4000" becomes "::1".
TEST(HistoryHandler, RemoteAddressFallsBackToTheConnection) {
  Fixture f(Answer(204, ""));
  auto r = MakeRequest("GET", "/");
  r.remoteAddr = "[::1]:4000";
  ASSERT_TRUE(f.Serve(r));
  EXPECT_EQ(f.Only().Request.RemoteAddr, "::1");
  EXPECT_EQ(f.last->Request.UserAgent, "");
  EXPECT_EQ(f.last->Response.Body, "");
  EXPECT_EQ(f.last->Response.BodySize, 0);
}

// A request's own id is kept if its first value is not empty; otherwise a new one of 27 characters
// is made. Either way the next handler, the entry and the recorded head see the same id.
TEST(HistoryHandler, RequestIdRule) {
  struct Case {
    const char* name;
    std::vector<std::string> brought;  // X-Request-ID values the request carries
    bool keeps;                        // the first brought value is used unchanged
  };
  const Case cases[] = {
      {"absent", {}, false},
      {"empty", {""}, false},
      {"brought", {"abc-123"}, true},
      {"first of two counts", {"first", "second"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Answer(200, "ok"));
    auto r = MakeRequest("GET", "/");
    for (const auto& v : c.brought) r.header.Add("x-request-id", v);
    ASSERT_TRUE(f.Serve(r));
    const Entry& e = f.Only();
    // Taken from the copy the next handler made of the header, so it is what the service would
    // receive.
    const auto* seen = f.next.seen.Values("X-Request-ID");
    ASSERT_NE(seen, nullptr);
    if (c.keeps) {
      EXPECT_EQ(e.ID, c.brought.front());
      EXPECT_THAT(*seen, ElementsAreArray(c.brought));  // left alone
    } else {
      EXPECT_EQ(e.ID.size(), 27u);
      // Exactly one value is expected: the new id takes the place of the empty one and is not
      // added beside it.
      EXPECT_THAT(*seen, ElementsAre(e.ID));  // replaces any empty value
    }
    EXPECT_EQ(e.Request.Headers.Get("X-Request-Id"), e.ID);
    // The name as it goes to the service, in the form every head field takes.
    const auto& fields = f.next.seen.Fields();
    // Lookups ignore case, so the spelling can only be checked on the fields themselves. The
    // request brought "x-request-id" in lower case.
    const auto named =
        std::ranges::find_if(fields, [](const HeaderMap::Field& field) { return EqualFold(field.name, "x-request-id"); });
    ASSERT_NE(named, fields.end());
    EXPECT_EQ(named->name, "X-Request-Id");
  }
}

// Entries are not keyed by id: two requests with the same brought id give two entries. Read lists
// them in the order they were served, which the indexes below rely on.
TEST(HistoryHandler, NewIdsDifferAndSameBroughtIdsRepeat) {
  Fixture f(Answer(200, "ok"));
  for (int i = 0; i < 2; ++i) {
    auto r = MakeRequest("GET", "/");
    ASSERT_TRUE(f.Serve(r));
  }
  for (int i = 0; i < 2; ++i) {
    auto r = MakeRequest("GET", "/");
    r.header.Set("X-Request-ID", "same");
    ASSERT_TRUE(f.Serve(r));
  }
  auto entries = f.history->Read();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_NE(entries[0]->ID, entries[1]->ID);
  EXPECT_EQ(entries[2]->ID, "same");
  EXPECT_EQ(entries[3]->ID, "same");
}

TEST(HistoryHandler, StatusWithoutWriteHeader) {
  // The file server writes listings without a status; the client gets 200.
  Fixture files(Answer(0, "<pre>listing</pre>"), /*fileServer=*/true);
  auto r = MakeRequest("GET", "/dir/");
  ASSERT_TRUE(files.Serve(r));
  EXPECT_EQ(files.Only().Response.StatusCode, 200);
  EXPECT_EQ(files.last->Response.Status, "OK");

  // Here the next handler does not touch the writer at all, neither status nor body, and 200 is
  // still recorded.
  Fixture files2(Answer(0, ""), /*fileServer=*/true);
  auto r2 = MakeRequest("GET", "/");
  ASSERT_TRUE(files2.Serve(r2));
  EXPECT_EQ(files2.Only().Response.StatusCode, 200);
}

// The match is exact and looks at the first value only. "bytes" skips the body but "Bytes" does
// not; "application/octet-stream" does, but not with a parameter or as a second Content-Type.
TEST(HistoryHandler, SkippingRule) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> header;
    bool skipped;
  };
  const Case cases[] = {
      {"accept ranges bytes", {{"Accept-Ranges", "bytes"}}, true},
      {"accept ranges other case", {{"Accept-Ranges", "Bytes"}}, false},
      {"accept ranges none", {{"Accept-Ranges", "none"}}, false},
      {"octet stream", {{"Content-Type", "application/octet-stream"}}, true},
      {"octet stream with parameter", {{"Content-Type", "application/octet-stream; x=1"}}, false},
      {"octet stream second value", {{"Content-Type", "text/plain"}, {"Content-Type", "application/octet-stream"}}, false},
      {"image", {{"Content-Type", "image/png"}}, false},
      {"no header", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Answer(200, "0123456789", c.header));
    auto r = MakeRequest("GET", "/file");
    ASSERT_TRUE(f.Serve(r));
    EXPECT_EQ(f.w.body, "0123456789");  // the client always gets the body
    EXPECT_EQ(f.Only().Response.Body, c.skipped ? "<skipped>" : "0123456789");
    // The size counts what was sent, so it is 10 even where the text was replaced by the marker.
    EXPECT_EQ(f.last->Response.BodySize, 10);
  }
}

// The header is judged after the next handler has returned, not at the first write, so a type set
// late still replaces the three bytes already captured.
TEST(HistoryHandler, HeaderSetAfterTheBodyStillSkips) {
  Fixture f([](ResponseWriter& w, Request&) -> Task<core::Status> {
    if (auto st = co_await w.Write("abc"); !st) co_return st;
    w.Header().Set("Content-Type", "application/octet-stream");
    co_return core::Status{};
  });
  auto r = MakeRequest("GET", "/");
  ASSERT_TRUE(f.Serve(r));
  EXPECT_EQ(f.Only().Response.Body, "<skipped>");
  EXPECT_EQ(f.last->Response.BodySize, 3);
}

TEST(HistoryHandler, BodiesPastTheCaptureBoundAreSkippedButSentWhole) {
  struct Case {
    const char* name;
    std::size_t size;
    bool kept;
  };
  const Case cases[] = {
      {"at the bound", kMaxCapturedBodyBytes, true},
      {"one byte over", kMaxCapturedBodyBytes + 1, false},
      {"far over", 5 * kMaxCapturedBodyBytes + 17, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t size = c.size;
    Fixture f([size](ResponseWriter& w, Request&) -> Task<core::Status> {
      w.WriteHeader(200);
      // A piece of 65,539 bytes keeps the writes off round sizes, so the capture is not only tried
      // with neat blocks.
      const std::string piece(64 * 1024 + 3, 'x');
      std::size_t left = size;
      while (left > 0) {
        const std::size_t n = std::min(left, piece.size());
        if (auto st = co_await w.Write(std::string_view(piece).substr(0, n)); !st) co_return st;
        left -= n;
      }
      co_return core::Status{};
    });
    auto r = MakeRequest("GET", "/big");
    ASSERT_TRUE(f.Serve(r));
    EXPECT_EQ(f.w.body.size(), c.size);
    const Entry& e = f.Only();
    // Counting goes on after capturing has stopped, so the full size is recorded for a skipped
    // body too.
    EXPECT_EQ(e.Response.BodySize, static_cast<std::int64_t>(c.size));
    if (c.kept) {
      EXPECT_EQ(e.Response.Body, std::string(c.size, 'x'));
    } else {
      EXPECT_EQ(e.Response.Body, "<skipped>");
    }
  }
}

// ChunkedBody serves bytes in pieces of a given size, as a connection would.
class ChunkedBody final : public BodyReader {
 public:
  ChunkedBody(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  Task<core::Result<std::size_t>> Read(std::span<char> out) override {
    // The smallest of the room offered, the piece size and what is left. Once all bytes are served
    // this is 0, which a reader takes as the end of the body, so piece must not be 0.
    const std::size_t n = std::min({out.size(), piece_, bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, n, out.data());
    offset_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// ReadUpTo is a chain that reads at most limit bytes of the request body, then answers 200.
StubHandler::Body ReadUpTo(std::size_t limit, std::string* seen) {
  // The pointer is what gets copied, so the string must outlive the handler. A limit of 0 answers
  // without reading anything, and the largest size_t reads until the end.
  return [=](ResponseWriter& w, Request& r) -> Task<core::Status> {
    std::array<char, 4096> buf;
    while (seen->size() < limit) {
      // Never asks for more than the limit still allows. With a limit of 15 and a 15-byte body the
      // loop stops without the extra read that would return 0.
      auto n = co_await r.body->Read(std::span(buf).first(std::min(buf.size(), limit - seen->size())));
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) break;
      seen->append(buf.data(), *n);
    }
    w.WriteHeader(200);
    co_return core::Status{};
  };
}

// A request body is kept if all of it was seen, either by reaching its end or by reading as many
// bytes as were announced, and if it fits the capture bound. The size is the announced length, or
// the bytes read where the length is -1. So a 15-byte body read for 4 bytes is recorded as 15 if
// announced and as 4 if chunked.
TEST(HistoryHandler, RequestQueryAndBodyAreRecordedWithTheResponseBounds) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const std::string small = R"({"name":"a<b>"})";
  const std::string atBound(kMaxCapturedBodyBytes, 'y');
  const std::string overBound(kMaxCapturedBodyBytes + 1, 'z');
  struct Case {
    const char* name;
    const std::string* body;  // null: a request without a body
    std::int64_t contentLength;
    std::size_t chainReads;
    std::string wantBody;
    std::int64_t wantSize;
  };
  const Case cases[] = {
      {"no body", nullptr, 0, kAll, "", 0},
      {"small body read whole", &small, 15, kAll, small, 15},
      {"chunked body read whole", &small, -1, kAll, small, 15},
      {"body at the bound", &atBound, static_cast<std::int64_t>(atBound.size()), kAll, atBound,
       static_cast<std::int64_t>(atBound.size())},
      {"body one byte over", &overBound, static_cast<std::int64_t>(overBound.size()), kAll, "<skipped>",
       static_cast<std::int64_t>(overBound.size())},
      {"read to the announced length, its end never asked for", &small, 15, 15, small, 15},
      {"refused unread: the announced length counts", &small, 15, 0, "<skipped>", 15},
      {"read in part", &small, 15, 4, "<skipped>", 15},
      {"chunked read in part: what was read counts", &small, -1, 4, "<skipped>", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    Fixture f(ReadUpTo(c.chainReads, &seen));
    auto r = MakeRequest("POST", "/submit?a=1&b=%3C2%3E");
    if (c.body) r.body = std::make_shared<ChunkedBody>(*c.body, 7001);
    r.contentLength = c.contentLength;
    ASSERT_TRUE(f.Serve(r));
    const Entry& e = f.Only();
    // The query stays as it was sent, with %3C and %3E undecoded, unlike the path.
    EXPECT_EQ(e.Request.Query, "a=1&b=%3C2%3E");
    EXPECT_EQ(e.Request.Body, c.wantBody);
    EXPECT_EQ(e.Request.BodySize, c.wantSize);
    // Comparing with the marker works because no case here sends that text as its body; the next
    // test does.
    EXPECT_EQ(e.Request.BodyKept, c.wantBody != "<skipped>");
    // The chain got every byte it asked for, whatever was kept.
    if (c.body) {
      EXPECT_EQ(seen, c.body->substr(0, std::min(c.chainReads, c.body->size())));
    }
  }
}

// The text alone cannot tell a left-out body from one that really reads "<skipped>". BodyKept
// makes the difference, so readers of an entry must go by the flag.
TEST(HistoryHandler, BroughtSkippedTextIsAKeptBody) {
  std::string seen;
  Fixture f(ReadUpTo(std::numeric_limits<std::size_t>::max(), &seen));
  auto r = MakeRequest("POST", "/");
  r.body = std::make_shared<MemoryBodyReader>("<skipped>");
  r.contentLength = 9;
  ASSERT_TRUE(f.Serve(r));
  EXPECT_EQ(f.Only().Request.Body, "<skipped>");
  EXPECT_TRUE(f.Only().Request.BodyKept);
}

// An expected id is good for one request. A visitor with another id does not use it up, the first
// request that brings it is linked to the original entry, and a second one with the same id is
// recorded as an ordinary request.
TEST(HistoryHandler, OnlyAnExpectedReplayIdNamesTheReplayedEntry) {
  Fixture f(Answer(200, "ok"));
  f.history->ExpectReplay("replay-1", "original");
  auto visitor = MakeRequest("GET", "/");
  visitor.header.Set("X-Request-ID", "someone-else");
  ASSERT_TRUE(f.Serve(visitor));
  auto replay = MakeRequest("GET", "/");
  replay.header.Set("X-Request-ID", "replay-1");
  ASSERT_TRUE(f.Serve(replay));
  auto again = MakeRequest("GET", "/");
  again.header.Set("X-Request-ID", "replay-1");  // a visitor who learnt the id later
  ASSERT_TRUE(f.Serve(again));
  const auto entries = f.history->Read();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]->ReplayOf, "");
  EXPECT_EQ(entries[1]->ReplayOf, "original");
  EXPECT_EQ(entries[2]->ReplayOf, "");
  EXPECT_FALSE(f.history->HasPendingReplays());
}

TEST(HistoryHandler, FailedClientWriteCapturesNothingOfThatWrite) {
  // A handler that stops sending and returns normally (the file server) is recorded with
  // what the client took before the failure.
  Fixture f([](ResponseWriter& w, Request&) -> Task<core::Status> {
    w.WriteHeader(200);
    if (auto st = co_await w.Write("first "); !st) co_return st;
    auto st = co_await w.Write("second");
    EXPECT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "write: broken pipe");
    // Returning success is what gets the entry recorded; passing the error on would drop it, as
    // the next test shows.
    co_return core::Status{};
  });
  // "first " takes 6 of the 8 bytes. "second" would make 12, so the writer refuses it whole and
  // the recorded size stays 6.
  f.w.failAfter = 8;
  auto r = MakeRequest("GET", "/");
  ASSERT_TRUE(f.Serve(r));
  EXPECT_EQ(f.Only().Response.Body, "first ");
  EXPECT_EQ(f.last->Response.BodySize, 6);
}

// When the next handler fails, its error is returned unchanged and the request leaves no trace in
// history or log, even though the client has already received a status and some bytes.
TEST(HistoryHandler, AbortedResponseIsNeitherLoggedNorRecorded) {
  lumo::testing::PlainLog log;
  Fixture f([](ResponseWriter& w, Request&) -> Task<core::Status> {
    w.WriteHeader(200);
    (void)co_await w.Write("partial");
    co_return core::Fail("read response body from local service: connection reset");
  });
  auto r = MakeRequest("GET", "/");
  auto st = f.Serve(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "read response body from local service: connection reset");
  EXPECT_TRUE(f.history->Read().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(HistoryHandler, FlushPassesThrough) {
  Fixture f([](ResponseWriter& w, Request&) -> Task<core::Status> {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (int i = 0; i < 3; ++i) {
      if (auto st = co_await w.Write("data: x\n\n"); !st) co_return st;
      if (auto st = co_await w.Flush(); !st) co_return st;
    }
    co_return core::Status{};
  });
  auto r = MakeRequest("GET", "/events");
  ASSERT_TRUE(f.Serve(r));
  EXPECT_EQ(f.w.flushes, 3);
  // Three events of 9 bytes each; flushing adds nothing to the size.
  EXPECT_EQ(f.Only().Response.BodySize, 27);
}

TEST(HistoryHandler, UpgradeIsRecordedAs101WithoutBody) {
  Fixture f([](ResponseWriter& w, Request&) -> Task<core::Status> {
    w.Header().Set("Upgrade", "websocket");
    auto conn = co_await w.Upgrade();
    if (!conn) co_return std::unexpected(conn.error());
    // These bytes go to the connection itself, not through the recording writer, so the entry's
    // body stays empty and its size 0.
    co_await (*conn)->Write("frame bytes bypass the writer");
    co_return core::Status{};
  });
  auto r = MakeRequest("GET", "/ws");
  ASSERT_TRUE(f.Serve(r));
  EXPECT_EQ(f.w.status, 101);
  const Entry& e = f.Only();
  EXPECT_EQ(e.Response.StatusCode, 101);
  EXPECT_EQ(e.Response.Status, "Switching Protocols");
  EXPECT_EQ(e.Response.Body, "");
  EXPECT_EQ(e.Response.BodySize, 0);
  EXPECT_EQ(e.Response.Headers.Get("Upgrade"), "websocket");
}

// The 101 may be noted only once the upgrade has succeeded. Noted earlier, it would hide the 502
// sent afterwards.
TEST(HistoryHandler, FailedUpgradeKeepsTheStatusTheHandlerSets) {
  Fixture f([](ResponseWriter& w, Request&) -> Task<core::Status> {
    auto conn = co_await w.Upgrade();
    EXPECT_FALSE(conn);
    w.WriteHeader(502);
    co_return co_await w.Write("bad gateway");
  });
  f.w.canUpgrade = false;
  auto r = MakeRequest("GET", "/ws");
  ASSERT_TRUE(f.Serve(r));
  EXPECT_EQ(f.Only().Response.StatusCode, 502);
}

TEST(HistoryHandler, ConsoleLineColourRule) {
  struct Case {
    int status;
    StatusColor color;
  };
  // The colour changes at 400 and at 500, so both sides of each edge are listed: 399 and 400, 499
  // and 500.
  const Case cases[] = {{101, StatusColor::Cyan},   {200, StatusColor::Cyan},   {304, StatusColor::Cyan},
                        {399, StatusColor::Cyan},   {400, StatusColor::Yellow}, {401, StatusColor::Yellow},
                        {429, StatusColor::Yellow}, {499, StatusColor::Yellow}, {500, StatusColor::Red},
                        {502, StatusColor::Red},    {599, StatusColor::Red}};
  for (const auto& c : cases) EXPECT_EQ(ColorForStatus(c.status), c.color) << c.status;
  EXPECT_EQ(StatusLineText(404), "404 Not Found");
  // A code without a known reason keeps the space after the number.
  EXPECT_EQ(StatusLineText(599), "599 ");
}

TEST(HistoryHandler, NoColoursMeansNoEscapeCodes) {
  // Standard output is not a terminal under the test runner, so neither setting colours;
  // the terminal case is covered end to end.
  for (bool noColors : {true, false}) {
    lumo::testing::PlainLog log;
    // 502 is one of the red statuses, so a colour code would show up here if colouring were on.
    Fixture f(Answer(502, "down"));
    f.handler.NoColors = noColors;
    auto r = MakeRequest("GET", "/x");
    ASSERT_TRUE(f.Serve(r));
    // The log is made anew on each turn of the loop, so one line is expected both times.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].find('\x1b'), std::string::npos) << log.Lines()[0];
    EXPECT_NE(log.Lines()[0].find("GET /x \xE2\x80\x93 502 Bad Gateway"), std::string::npos) << log.Lines()[0];
  }
}

}  // namespace
}  // namespace lumo::httpext
