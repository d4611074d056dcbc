/*
 * Covers the two steps of sending a recorded request again: ParseReplayChanges turns JSON text
 * into optional edits, and BuildReplayRequest applies them to a packed entry and gives a request
 * whose Wire(host) is the text to send. An edit that is absent keeps the recorded value, while one
 * that is present replaces it, even when it is empty. The parser tests pin limits and error texts;
 * the request tests start from Recorded() and mostly compare the complete message.
 */
#include "inspector/replay_changes.h"
#include "inspector/replay_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "status_matchers.h"

namespace lumo::inspector {
namespace {

using lumo::testing::FailsWith;
using lumo::testing::FailsWithKind;
using lumo::testing::IsOk;
using ::testing::ElementsAre;

TEST(ReplayChanges, EveryFieldIsRead) {
  const auto c = ParseReplayChanges(
      R"({"method":"PUT","path":"/a b","query":"?x=1&y=%3C","headers":{"x-one":["1","2"],"Accept":[]},"body":"é\n"})");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->method, "PUT");
  EXPECT_EQ(c->path, "/a b");
  EXPECT_EQ(c->query, "x=1&y=%3C");  // a leading "?" is not part of the query
  ASSERT_TRUE(c->headers.has_value());
  // The name was sent as "x-one", so this lookup also shows that case does not matter. Both values
  // stay, in their order.
  EXPECT_THAT(*c->headers->Values("X-One"), ElementsAre("1", "2"));
  // The two bytes C3 A9 are é in UTF-8: the body holds the decoded text, with the JSON escape \n
  // turned into a real newline.
  EXPECT_EQ(c->body, "\xC3\xA9\n");
}

TEST(ReplayChanges, NoChangesKeepsTheRecord) {
  // Blank text counts as "no changes" even though it is not valid JSON by itself.
  for (const char* text : {"", "  \n", "{}"}) {
    SCOPED_TRACE(text);
    const auto c = ParseReplayChanges(text);
    ASSERT_THAT(c, IsOk());
    EXPECT_FALSE(c->method || c->path || c->query || c->headers || c->body);
  }
}

TEST(ReplayChanges, HostileInputIsRefusedWithItsReason) {
  // The slash plus kMaxReplayPathBytes letters makes a path exactly one byte over the limit.
  const std::string longPath = R"({"path":"/)" + std::string(kMaxReplayPathBytes, 'a') + R"("})";
  const std::string longBody = R"({"body":")" + std::string(kMaxReplayBodyBytes + 1, 'a') + R"("})";
  std::string manyHeaders = R"({"headers":{)";
  // The <= yields one name more than allowed: with a limit of 100 these are H0 to H100. The names
  // differ, so none of them merge.
  for (std::size_t i = 0; i <= kMaxReplayHeaderFields; ++i) {
    manyHeaders += (i ? "," : "") + std::string("\"H") + std::to_string(i) + "\":[\"v\"]";
  }
  manyHeaders += "}}";
  // The two values together are exactly as long as the limit of 65536, so the refusal shows that
  // the values are not all that is counted.
  const std::string bigHeaders =
      R"({"headers":{"A":[")" + std::string(kMaxReplayHeaderBytes / 2, 'a') + R"("],"B":[")" +
      std::string(kMaxReplayHeaderBytes / 2, 'b') + R"("]}})";
  // The brackets are balanced, so this is valid JSON and can only be refused for its depth.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{method:GET}", "the changes are not valid JSON"},
      {"invalid UTF-8", "{\"body\":\"\xff\"}", "the changes are not valid JSON"},
      {"an array", R"(["GET"])", "the changes must be a JSON object"},
      {"deep nesting", deep, "the changes are nested too deeply"},
      {"nested headers", R"({"headers":{"A":[["v"]]}})", "the changes are nested too deeply"},
      {"unknown field", R"({"host":"evil.example"})", R"(unknown field "host")"},
      {"method not text", R"({"method":7})", R"("method" must be a string)"},
      {"method with a blank", R"({"method":"GET /x HTTP/1.1\r\nX: y"})", R"("method" must be a token such as GET or POST)"},
      {"empty method", R"({"method":""})", R"("method" must be a token such as GET or POST)"},
      {"long method", R"({"method":")" + std::string(33, 'G') + R"("})", R"("method" is longer than 32 bytes)"},
      {"path without slash", R"({"path":"x"})", R"("path" must start with "/")"},
      {"absolute URL as path", R"({"path":"http://evil.example/"})", R"("path" must start with "/")"},
      {"path with CR LF", R"({"path":"/a\r\nX-Evil: 1"})", R"("path" must not hold control characters)"},
      {"path with NUL", R"({"path":"/a\u0000"})", R"("path" must not hold control characters)"},
      {"long path", longPath, R"("path" is longer than 8192 bytes)"},
      {"query with LF", R"({"query":"a=1\n"})", R"("query" must not hold control characters)"},
      {"headers not an object", R"({"headers":["A: 1"]})", R"("headers" must be an object of names to lists of values)"},
      {"header name with colon", R"({"headers":{"A:B":["1"]}})", R"(header name "A:B" is not a token)"},
      {"header name with CR LF", R"({"headers":{"A\r\nB":["1"]}})", R"(header name "A\r\nB" is not a token)"},
      {"empty header name", R"({"headers":{"":["1"]}})", R"(header name "" is not a token)"},
      {"header value not a list", R"({"headers":{"A":"1"}})", R"(header "A" must have a list of values)"},
      {"header value not text", R"({"headers":{"A":[1]}})", R"(header "A" has a value that is not a string)"},
      {"header value with CR LF", R"({"headers":{"A":["1\r\nX-Evil: 2"]}})", R"(header "A" has a value with a control character)"},
      {"header value with NUL", R"({"headers":{"A":["1\u0000"]}})", R"(header "A" has a value with a control character)"},
      {"too many header names", manyHeaders, R"("headers" holds more than 100 names)"},
      {"header bytes over the bound", bigHeaders, R"("headers" are longer than 65536 bytes)"},
      {"body not text", R"({"body":{"a":1}})", R"("body" must be a string)"},
      {"body over the bound", longBody, R"("body" is longer than 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseReplayChanges(c.text), FailsWith(c.error));
  }
}

TEST(ReplayChanges, TabsInHeaderValuesAreFine) {
  // The raw string holds the JSON escape \t, and the value compared below holds a real tab.
  const auto c = ParseReplayChanges(R"({"headers":{"A":["x\ty"]}})");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->headers->Get("A"), "x\ty");
}

// A recorded POST that mixes fields to be passed on with fields that belong to the old connection.
// Connection names X-Hop, so that field must disappear together with the standard hop-by-hop ones.
httpext::PlainEntry Recorded() {
  httpext::PlainEntry e;
  e.ID = "original";
  e.Request.Method = "POST";
  e.Request.Path = "/a b/100%";
  e.Request.Query = "x=1&y=%3C2%3E";
  e.Request.Headers.Add("Content-Type", "application/json");
  e.Request.Headers.Add("X-Request-Id", "original");
  e.Request.Headers.Add("Connection", "keep-alive, X-Hop");
  e.Request.Headers.Add("X-Hop", "gone");
  e.Request.Headers.Add("Transfer-Encoding", "chunked");
  // This disagrees with the 7 bytes of the body on purpose: a replay that copied the field would
  // send 99 instead of counting.
  e.Request.Headers.Add("Content-Length", "99");
  e.Request.Headers.Add("Cookie", "a=1");
  e.Request.Headers.Add("Cookie", "b=2");
  e.Request.Body = R"({"a":1})";
  e.Request.BodySize = 7;
  return e;
}

TEST(ReplayRequest, UnchangedRequestGoesOutAsRecorded) {
  const auto r = BuildReplayRequest(*httpext::PackEntry(Recorded()), {}, "new-id");
  ASSERT_THAT(r, IsOk());
  // Written out by hand from RFC 9112's message syntax: the framing fields are the body's
  // own, the hop-by-hop ones (and what Connection named) are gone, the id is fresh.
  EXPECT_EQ(r->Wire("127.0.0.1:8081"),
            "POST /a%20b/100%25?x=1&y=%3C2%3E HTTP/1.1\r\n"
            "Host: 127.0.0.1:8081\r\n"
            "Content-Type: application/json\r\n"
            "Cookie: a=1\r\n"
            "Cookie: b=2\r\n"
            "X-Request-Id: new-id\r\n"
            "Content-Length: 7\r\n"
            "Connection: close\r\n"
            "\r\n"
            R"({"a":1})");
}

TEST(ReplayRequest, ChangesReplaceWhatTheyName) {
  auto changes = ParseReplayChanges(
      R"({"method":"GET","path":"/q?#","query":"a b=ü#","headers":{"X-Edited":["yes"],"Host":["evil.example"]},"body":""})");
  ASSERT_THAT(changes, IsOk());
  const auto r = BuildReplayRequest(*httpext::PackEntry(Recorded()), *changes, "id2");
  ASSERT_THAT(r, IsOk());
  // The given headers replace the recorded set as a whole, so Content-Type and the cookies are
  // gone. The edited Host gives way to Wire's argument. In the path, ? and # are escaped so that
  // they cannot start a query or fragment; in the query, the space, ü and # are escaped while =
  // stays.
  EXPECT_EQ(r->Wire("[::1]:9"),
            "GET /q%3F%23?a%20b=%C3%BC%23 HTTP/1.1\r\n"
            "Host: [::1]:9\r\n"
            "X-Edited: yes\r\n"
            "X-Request-Id: id2\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(ReplayRequest, SkippedBodyNeedsABodyInTheChanges) {
  auto e = Recorded();
  e.Request.Body = "<skipped>";
  e.Request.BodyKept = false;
  // The error text takes its number from here, 5 << 20 being 5242880, and not from the nine
  // characters held in Body.
  e.Request.BodySize = 5 << 20;
  EXPECT_THAT(BuildReplayRequest(*httpext::PackEntry(e), {}, "id"),
              FailsWithKind(kErrBodyNotKept,
                            "the recorded request body (5242880 bytes) was not kept, so it cannot be sent again "
                            "unchanged: give the body to send"));
  ReplayChanges withBody;
  withBody.body = "new";
  const auto r = BuildReplayRequest(*httpext::PackEntry(e), withBody, "id");
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->Wire("h").ends_with("Content-Length: 3\r\nConnection: close\r\n\r\nnew"));
}

TEST(ReplayRequest, EmptyBodyHasALengthOnlyWhereTheMethodExpectsOne) {
  struct Case {
    const char* method;
    bool length;
  };
  for (const Case c : {Case{"GET", false}, Case{"HEAD", false}, Case{"DELETE", false}, Case{"POST", true},
                       Case{"PUT", true}, Case{"PATCH", true}}) {
    SCOPED_TRACE(c.method);
    ReplayChanges changes;
    changes.method = c.method;
    // Set to an empty string on purpose: left unset, the recorded body of 7 bytes would be sent. A
    // GET without a body carries no length, while a POST states Content-Length: 0.
    changes.body = "";
    const auto r = BuildReplayRequest(*httpext::PackEntry(Recorded()), changes, "id");
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->header.Has("Content-Length"), c.length);
    if (c.length) {
      EXPECT_EQ(r->header.Get("Content-Length"), "0");
    }
  }
}

}  // namespace
}  // namespace lumo::inspector
