/*
 * Pins the exact text of the history JSON: key order, header order, escaping and timestamps. The
 * largest test fills a PlainEntry, packs it with PackEntry and compares the output of
 * AppendEntryJSON byte for byte, then uses that string to build the expected array and the
 * expected entry with a tunnel. The remaining tests call the header and time formatters directly,
 * so a failure there points at one formatter.
 */
#include "httpext/history_json.h"

#include <gtest/gtest.h>

namespace lumo::httpext {
namespace {

using namespace std::chrono;

TEST(HistoryJSON, EmptyHistoryIsAnEmptyArray) { EXPECT_EQ(HistoryJSON({}), "[]"); }

TEST(HistoryJSON, EntryFieldsInOrderHeadersSortedTextsEscaped) {
  PlainEntry p;
  p.ID = "2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0P";
  p.Duration = nanoseconds(1500);
  p.Request.Method = "GET";
  p.Request.Path = "/a b";
  p.Request.UserAgent = "x<y>&z";
  p.Request.RemoteAddr = "203.0.113.7";
  p.Request.Headers.Add("X-Request-Id", "2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0P");
  // Added after X-Request-Id but expected before it, since names are sorted; the two Accept values
  // keep the order in which they were added.
  p.Request.Headers.Add("Accept", "text/html");
  p.Request.Headers.Add("Accept", "*/*");
  p.Request.Query = "q=<1>&r";
  p.Request.Body = R"({"a":1})";
  p.Request.BodySize = 7;
  p.Response.Status = "OK";
  p.Response.StatusCode = 200;
  p.Response.Body = std::string("ok\xff\n\"", 5);
  p.Response.BodySize = 5;
  p.Response.Headers.Add("Content-Type", "text/plain");
  p.Response.Headers.Add("A-First", "1");
  p.CreateTime = sys_days(year(2024) / 5 / 1) + hours(10) + milliseconds(500);
  p.ReplayOf = "2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0O";

  const auto e = PackEntry(p);
  EXPECT_EQ(HistoryJSON({e, e}).substr(0, 1), "[");
  std::string out;
  AppendEntryJSON(out, *e);
  EXPECT_EQ(out,
            R"({"id":"2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0P","duration":1500,)"
            R"("request":{"method":"GET","path":"/a b","user_agent":"x\u003cy\u003e\u0026z",)"
            R"("remote_addr":"203.0.113.7","headers":{"Accept":["text/html","*/*"],)"
            R"("X-Request-Id":["2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0P"]},)"
            R"("query":"q=\u003c1\u003e\u0026r","body":"{\"a\":1}","body_size":7},)"
            R"("response":{"status":"OK","status_code":200,"body":"ok\ufffd\n\"","body_size":5,)"
            R"("headers":{"A-First":["1"],"Content-Type":["text/plain"]}},)"
            R"("create_time":"2024-05-01T10:00:00.5Z","replay_of":"2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0O"})");
  EXPECT_EQ(HistoryJSON({e, e}), "[" + out + "," + out + "]");

  // In a run of several tunnels the entry names its tunnel, after every other key.
  p.Tunnel = "web\"1";
  std::string named;
  AppendEntryJSON(named, *PackEntry(p));
  // Dropping the closing brace of the earlier output and appending the tunnel key proves that
  // nothing else changed, and that an entry with no tunnel set has no such key.
  EXPECT_EQ(named, out.substr(0, out.size() - 1) + R"(,"tunnel":"web\"1"})");
}

TEST(HistoryJSON, EmptyHeaderMapIsAnEmptyObject) {
  std::string out;
  AppendHeaderJSON(out, HeaderMap{});
  EXPECT_EQ(out, "{}");
}

TEST(HistoryJSON, HeaderNamesSortByByteValue) {
  HeaderMap h;
  // The name comes out as B, and its place depends on that: B (0x42) sorts before X (0x58),
  // whereas a lowercase b (0x62) would sort after it.
  h.Add("b", "1");
  h.Add("X-B", "2");
  h.Add("X-A", "3");
  std::string out;
  AppendHeaderJSON(out, h);
  EXPECT_EQ(out, R"({"B":["1"],"X-A":["3"],"X-B":["2"]})");
}

TEST(HistoryJSON, RFC3339NanoTrimsTheFraction) {
  const sys_time<nanoseconds> base = sys_days(year(2023) / 12 / 31) + hours(23) + minutes(59) + seconds(59);
  const struct {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2023-12-31T23:59:59Z"},
      {nanoseconds(500'000'000), "2023-12-31T23:59:59.5Z"},
      {nanoseconds(123'456'789), "2023-12-31T23:59:59.123456789Z"},
      {nanoseconds(100), "2023-12-31T23:59:59.0000001Z"},
      {nanoseconds(10'000'000), "2023-12-31T23:59:59.01Z"},
  };
  // Only trailing zeros go: 100 ns is .000000100 and becomes .0000001, while 10 ms keeps its
  // leading zero as .01. A zero fraction loses the point too.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(base + c.fraction), c.text);
  EXPECT_EQ(FormatRFC3339Nano(sys_days(year(1970) / 1 / 1)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace lumo::httpext
