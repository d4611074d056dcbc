/*
 * Checks that packing a history entry loses nothing. A table holds functions that build plain
 * entries; the test packs what one builds, destroys the plain form, unpacks the result and
 * compares it, as text, with a second entry built by the same function. It then packs the same
 * content again from a set of views and compares the JSON of the two packed forms. Functions
 * instead of stored entries are what let the source be destroyed while an equal one is still at
 * hand for the comparison.
 */
#include "httpext/request_history.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "httpext/body_capture.h"
#include "httpext/history_json.h"

namespace lumo::httpext {
namespace {

using namespace std::chrono;

// Described lists every field of a plain entry, heads field by field in their order, so that
// two entries compare as text.
std::string Described(const PlainEntry& e) {
  std::string out;
  // Brackets mark where a value starts and ends, so an empty one still shows. The browser case
  // begins "id=[2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0P] 1500 method=[GET] ".
  const auto text = [&](std::string_view name, std::string_view value) {
    out.append(name).append("=[").append(value).append("] ");
  };
  // Each value gets its own brackets, so two values never look like one joined value: the two
  // cookies print as "Set-Cookie:[a=1][b=2];" and an empty value as "X-Empty:[];".
  const auto head = [&](std::string_view name, const HeaderMap& header) {
    out.append(name).append("={");
    for (const auto& field : header.Fields()) {
      out.append(field.name).append(":");
      for (const auto& value : field.values) out.append("[").append(value).append("]");
      out.append(";");
    }
    out.append("} ");
  };
  text("id", e.ID);
  out += std::to_string(e.Duration.count()) + " ";
  text("method", e.Request.Method);
  text("path", e.Request.Path);
  text("ua", e.Request.UserAgent);
  text("addr", e.Request.RemoteAddr);
  head("request", e.Request.Headers);
  text("query", e.Request.Query);
  text("body", e.Request.Body);
  out += std::to_string(e.Request.BodySize) + (e.Request.BodyKept ? " kept " : " skipped ");
  text("status", e.Response.Status);
  out += std::to_string(e.Response.StatusCode) + " ";
  text("body", e.Response.Body);
  out += std::to_string(e.Response.BodySize) + " ";
  head("response", e.Response.Headers);
  out += std::to_string(e.CreateTime.time_since_epoch().count()) + " ";
  text("tunnel", e.Tunnel);
  text("replay_of", e.ReplayOf);
  return out;
}

const std::vector<std::pair<const char*, std::function<PlainEntry()>>> kCases = {
    {"every field empty", [] { return PlainEntry{}; }},
    {"a request as a browser sends it",
     [] {
       PlainEntry e;
       e.ID = "2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0P";
       e.Duration = nanoseconds(1500);
       e.Request.Method = "GET";
       e.Request.Path = "/a b/ü";
       e.Request.UserAgent = "Mozilla/5.0 (X11; Linux x86_64)";
       e.Request.RemoteAddr = "2001:db8::1";
       e.Request.Headers.Add("Accept", "text/html");
       e.Request.Headers.Add("X-Empty", "");
       // The same name returns in another case after a different field, so the packed head must
       // repeat the map's own grouping and order.
       e.Request.Headers.Add("accept", "*/*");
       e.Request.Headers.Add("Cookie", "a=1");
       e.Request.Query = "q=1&q=&r";
       e.Response.Status = "OK";
       e.Response.StatusCode = 200;
       e.Response.Body = "hi";
       e.Response.BodySize = 2;
       e.Response.Headers.Add("Set-Cookie", "a=1");
       e.Response.Headers.Add("Set-Cookie", "b=2");
       e.Response.Headers.Add("Content-Length", "2");
       // The odd 7 nanoseconds would vanish if packing rounded the time to anything coarser.
       e.CreateTime = sys_days(year(2024) / 5 / 1) + hours(10) + nanoseconds(7);
       return e;
     }},
    {"bodies at the capture bound, binary",
     [] {
       PlainEntry e;
       e.ID = "big";
       e.Request.Method = "POST";
       // Zero bytes would cut the body to nothing if its length were taken from a terminator, and
       // the 0xff set next is not valid UTF-8.
       e.Request.Body = std::string(kMaxCapturedBodyBytes, '\0');
       e.Request.Body[1] = '\xff';
       e.Request.BodySize = kMaxCapturedBodyBytes;
       // One byte short of the bound plus the single byte 0x80 lands exactly on the bound.
       e.Response.Body = std::string(kMaxCapturedBodyBytes - 1, 'r') + "\x80";
       e.Response.BodySize = kMaxCapturedBodyBytes;
       // 70,000 is more than a 16-bit length can hold (65,535).
       e.Response.Headers.Add("Long", std::string(70000, 'v'));
       return e;
     }},
    {"skipped bodies, a code without a reason, a tunnel and a replay",
     [] {
       PlainEntry e;
       e.ID = "r";
       e.Request.Method = "PUT";
       e.Request.Body = std::string(kSkippedBody);
       e.Request.BodyKept = false;
       e.Request.BodySize = 5 << 20;
       e.Response.StatusCode = 599;
       e.Response.Body = std::string(kSkippedBody);
       // The 64-bit operand makes the shift 64 bits wide: 3 << 30 is 3,221,225,472, past the
       // largest signed 32-bit number.
       e.Response.BodySize = std::int64_t{3} << 30;
       e.Tunnel = "web\"1";
       e.ReplayOf = "2QXv3HFcQZbJ3fdQ7wMjEJ3Kq0O";
       return e;
     }},
};

// The packed entry holds what the plain one held, as copies of its own: the plain entry is gone
// by the time it is read.
TEST(PackEntry, HoldsEveryFieldOfThePlainForm) {
  for (const auto& [name, make] : kCases) {
    std::shared_ptr<const Entry> packed;
    {
      // The plain entry is overwritten and then goes out of scope, so a packed entry that still
      // pointed into it would fail the comparison or trip a sanitizer.
      PlainEntry plain = make();
      packed = PackEntry(plain);
      plain = PlainEntry{};
    }
    const PlainEntry want = make();
    EXPECT_EQ(Described(Unpack(*packed)), Described(want)) << name;
    // These two read the packed entry directly, so a fault in packing cannot be hidden by a
    // matching one in Unpack.
    EXPECT_EQ(packed->Request.BodyKept, want.Request.BodyKept) << name;
    EXPECT_EQ(packed->Request.Headers.Get("accept"), want.Request.Headers.Get("accept")) << name;

    // Built from views of a request's pieces, as the history handler does, it is the same.
    EntryParts parts;
    parts.ID = want.ID;
    parts.Duration = want.Duration;
    // The values are matched to members by position, so their order must follow the struct. The
    // heads go in as pointers, and want has to outlive the PackEntry call below.
    parts.Request = {want.Request.Method, want.Request.Path,  want.Request.UserAgent,
                     want.Request.RemoteAddr, &want.Request.Headers, want.Request.Query,
                     want.Request.Body,       want.Request.BodySize, want.Request.BodyKept};
    parts.Response = {want.Response.Status, want.Response.StatusCode, want.Response.Body, want.Response.BodySize,
                      &want.Response.Headers};
    parts.CreateTime = want.CreateTime;
    parts.Tunnel = want.Tunnel;
    parts.ReplayOf = want.ReplayOf;
    std::string json;
    std::string jsonOfParts;
    AppendEntryJSON(json, *packed);
    AppendEntryJSON(jsonOfParts, *PackEntry(parts));
    EXPECT_EQ(jsonOfParts, json) << name;
  }

  // A head left out of the parts is an empty one.
  const auto bare = PackEntry(EntryParts{});
  EXPECT_TRUE(bare->Request.Headers.Empty());
  EXPECT_TRUE(bare->Response.Headers.Empty());
}

}  // namespace
}  // namespace lumo::httpext
