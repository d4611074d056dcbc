// The HTTP/1 message parser: heads, framing, bodies fed in pieces, and the refusals that keep
// two readers from disagreeing on where a message ends.
#include "httpext/message_parser.h"

#include "httpext/common_names.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lumo {
namespace {

namespace http = boost::beast::http;
using error_code = boost::system::error_code;

// Parsed is what a parser made of a whole message.
struct Parsed {
  error_code ec;  // the first error other than need_more / need_buffer
  // Fields in the order the parser keeps them, each with all its values, copied out so that the
  // result does not depend on the parser.
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  std::string body;
  bool done = false;
  std::size_t used = 0;  // bytes of the input taken
};

// Feed hands the input over step bytes at a time, as a socket would, with room bytes of body
// room per call, and ends the stream when eof is set.
template <bool isRequest>
Parsed Feed(httpext::MessageParser<isRequest>& p, const std::string& input, std::size_t step, bool eof = false,
            std::size_t room = 7) {
  Parsed out;
  std::string buffer;  // received and not yet taken
  std::size_t sent = 0;
  while (true) {
    // More input is taken only when the buffer is empty or the parser asks for it. Otherwise the
    // bytes it left are offered again, as after a full room or a finished head.
    if (buffer.empty() || out.ec == http::error::need_more) {
      if (sent == input.size()) break;
      const std::size_t n = std::min(step, input.size() - sent);
      buffer.append(input, sent, n);
      sent += n;
    }
    // Each call gets a fresh room. The default of 7 bytes is smaller than some of the bodies, so
    // "hello, world!!!" with its 15 bytes needs at least three calls and passes through the
    // full-room case.
    std::string chunk(room, '\0');
    p.bodyData = chunk.data();
    p.bodySize = chunk.size();
    out.ec = {};
    const std::size_t used = p.put(boost::asio::buffer(buffer), out.ec);
    // The parser lowers bodySize by what it writes: after "hello" into a room of 7 it stands at 2,
    // so 5 bytes are appended.
    out.body.append(chunk.data(), room - p.bodySize);
    buffer.erase(0, used);
    out.used += used;
    // A full room is no failure; the next turn brings a new one.
    if (out.ec == http::error::need_buffer) out.ec = {};
    // A refusal returns at once, so done stays false and fields stay empty.
    if (out.ec && out.ec != http::error::need_more) return out;
    // Stop at the end of the first message, so that bytes of a following one are not fed to the
    // same parser.
    if (p.is_done()) break;
  }
  // The wish for more input is cleared before the end of the stream is reported; put_eof then
  // decides whether the message is complete or cut short.
  if (!p.is_done() && eof && out.ec == http::error::need_more) out.ec = {};
  if (!p.is_done() && eof && !out.ec) p.put_eof(out.ec);
  // Input that merely ran out is not an error for the caller, who sees it as done being false with
  // no error set.
  if (out.ec == http::error::need_more) out.ec = {};
  out.done = p.is_done();
  for (const auto& f : p.header.Fields()) out.fields.emplace_back(f.name, std::vector<std::string>(f.values.begin(), f.values.end()));
  return out;
}

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(CommonNames, AreTheCanonicalFormsOfTheirSpellings) {
  // Each table entry must agree with the general rule for names. A wrong entry would give a field
  // one name by the quick lookup and another by the long way, and the two would not be found
  // together.
  for (const auto& entry : httpext::common_names_detail::kNames) {
    EXPECT_TRUE(httpext::ValidHeaderFieldName(entry.spelling)) << entry.spelling;
    EXPECT_EQ(httpext::CanonicalHeaderKey(entry.spelling), entry.name) << entry.spelling;
    const auto* found = httpext::FindCommonName(entry.spelling);
    ASSERT_NE(found, nullptr) << entry.spelling;
    EXPECT_EQ(found->name, entry.name);
  }
  EXPECT_EQ(httpext::FindCommonName("content-length"), nullptr);  // other spellings take the long way
  // One letter short of a known name: a lookup that compared only the beginning would accept it.
  EXPECT_EQ(httpext::FindCommonName("Content-Lengt"), nullptr);
  EXPECT_EQ(httpext::FindCommonName(""), nullptr);
}

TEST(MessageParser, ReadsRequestHeadsWithFieldsUnderCanonicalNames) {
  // The fields cover the normal forms: names in odd letter case, blanks and tabs around a value,
  // one name in two spellings, and an empty value. A second request follows directly after the
  // five body bytes.
  const std::string head =
      "POST /a%20b?x=1 HTTP/1.1\r\nhost: example.test\r\nx-custom-THING:  a \t\r\nSET-COOKIE: a=1\r\n"
      "Set-Cookie: b=2\r\nwww-authenticate: Basic\r\ncontent-length: 5\r\nX-Empty:\r\n\r\nhello"
      "GET / HTTP/1.1\r\n\r\n";
  // One byte at a time puts a break at each position, three bytes moves the breaks across line
  // ends, and the full size gives no break at all. The result must be the same for each.
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, head.size()}) {
    httpext::MessageParser<true> p;
    const auto got = Feed(p, head, step);
    ASSERT_FALSE(got.ec) << step << ": " << got.ec.message();
    EXPECT_TRUE(got.done);
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.target, "/a%20b?x=1");
    EXPECT_EQ(p.version, 11u);
    // SET-COOKIE and Set-Cookie end up as one field with two values in order of arrival. The field
    // stands where its name first appeared.
    EXPECT_EQ(got.fields, (Fields{{"Host", {"example.test"}},
                                  {"X-Custom-Thing", {"a"}},
                                  {"Set-Cookie", {"a=1", "b=2"}},
                                  {"Www-Authenticate", {"Basic"}},
                                  {"Content-Length", {"5"}},
                                  {"X-Empty", {""}}}));
    EXPECT_EQ(got.body, "hello");
    // The pipelined request after it is left for the next parser.
    EXPECT_EQ(got.used, head.size() - std::string("GET / HTTP/1.1\r\n\r\n").size()) << step;
    EXPECT_TRUE(p.keep_alive());
  }
}

TEST(MessageParser, FramesBodiesByLengthChunksOrTheEndOfTheStream) {
  struct Case {
    const char* name;
    bool request;
    std::string input;
    bool eof;
    std::string body;
    bool keepAlive;
  };
  // A length may be repeated as long as the values agree. In the chunked case "A " is hex 10 with
  // a trailing blank, which matches the ten characters of ", world!!!", and the trailer is read
  // without becoming body. An answer that runs to the end of the stream cannot keep the
  // connection, since its closing is the only end mark. A 204 has no body whatever length it
  // names, so waiting for its 10 bytes would hang.
  const std::vector<Case> cases = {
      {"no body without a length", true, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", false, "", true},
      {"equal lengths listed", true, "PUT / HTTP/1.1\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", false, "abc", true},
      {"chunked with extensions and trailers", true,
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;x=1\r\nhello\r\nA \r\n, world!!!\r\n0\r\nX-T: 1\r\n\r\n",
       false, "hello, world!!!", true},
      {"HTTP/1.0 closes unless asked", true, "GET / HTTP/1.0\r\n\r\n", false, "", false},
      {"HTTP/1.0 keep-alive", true, "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, "", true},
      {"close asked", true, "GET / HTTP/1.1\r\nConnection: foo, close\r\n\r\n", false, "", false},
      {"answer to the end of the stream", false, "HTTP/1.1 200 OK\r\nX: y\r\n\r\nstreamed body", true, "streamed body", false},
      {"answer whose coding is not chunked runs to the end", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", true, "zz", false},
      {"no body in 204", false, "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, "", true},
      {"no body in 304", false, "HTTP/1.1 304 Not Modified\r\n\r\n", false, "", true},
      {"no body in 1xx", false, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false, "", true},
      {"status without reason", false, "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, "ok", true},
      {"chunked answer", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, "abc", true},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{4}, c.input.size()}) {
      // Requests and answers use different parser types, so both branches store into the same two
      // variables for the checks below.
      Parsed got;
      bool keepAlive = false;
      if (c.request) {
        httpext::MessageParser<true> p;
        got = Feed(p, c.input, step, c.eof);
        keepAlive = p.keep_alive();
      } else {
        httpext::MessageParser<false> p;
        got = Feed(p, c.input, step, c.eof);
        keepAlive = p.keep_alive();
      }
      EXPECT_FALSE(got.ec) << c.name << " step " << step << ": " << got.ec.message();
      EXPECT_TRUE(got.done) << c.name << " step " << step;
      EXPECT_EQ(got.body, c.body) << c.name << " step " << step;
      EXPECT_EQ(keepAlive, c.keepAlive) << c.name;
    }
  }
}

TEST(MessageParser, RefusesWhatTwoReadersCouldFrameDifferently) {
  struct Case {
    const char* name;
    bool request;
    std::string input;
    http::error want;
  };
  // The name says which rule is broken and want says which error reports it. With a length and a
  // coding together, the field that comes second is the one blamed, so the two orders give
  // different errors. The overflow values are the smallest that do not fit 64 bits:
  // 18446744073709551616 in decimal and 1 with sixteen zeros in hex. Fields in other spellings are
  // included because the quick name lookup does not know them, and the framing rules must hold
  // there too.
  const std::vector<Case> cases = {
      {"lengths in other spellings", true, "POST / HTTP/1.1\r\ncontent-length: 3\r\nCONTENT-LENGTH: 4\r\n\r\nabcd", http::error::bad_content_length},
      {"coding in another spelling after a length", true, "POST / HTTP/1.1\r\nContent-Length: 3\r\ntransfer-ENCODING: chunked\r\n\r\n", http::error::bad_transfer_encoding},
      {"two lengths", true, "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", http::error::bad_content_length},
      {"length list that differs", true, "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\n", http::error::bad_content_length},
      {"empty list element", true, "POST / HTTP/1.1\r\nContent-Length: ,3\r\n\r\n", http::error::bad_content_length},
      {"signed length", true, "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", http::error::bad_content_length},
      {"length overflow", true, "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", http::error::bad_content_length},
      {"coding then length", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", http::error::bad_content_length},
      {"length then coding", true, "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", http::error::bad_transfer_encoding},
      {"coding after chunked", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", http::error::bad_transfer_encoding},
      {"chunked twice", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", http::error::bad_transfer_encoding},
      {"request not ending in chunked", true, "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", http::error::bad_transfer_encoding},
      {"folded line", true, "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", http::error::bad_obs_fold},
      {"blank before colon", true, "GET / HTTP/1.1\r\nX-A : 1\r\n\r\n", http::error::bad_field},
      {"no colon", true, "GET / HTTP/1.1\r\nX-A\r\n\r\n", http::error::bad_field},
      {"empty name", true, "GET / HTTP/1.1\r\n: 1\r\n\r\n", http::error::bad_field},
      {"bare CR in a value", true, "GET / HTTP/1.1\r\nX-A: 1\r2\r\n\r\n", http::error::bad_value},
      {"NUL in a value", true, std::string("GET / HTTP/1.1\r\nX-A: 1") + '\0' + "2\r\n\r\n", http::error::bad_value},
      {"bare LF", true, "GET / HTTP/1.1\nX-A: 1\r\n\r\n", http::error::bad_line_ending},
      {"bare LF ends the head", true, "GET / HTTP/1.1\r\nX-A: 1\r\n\n", http::error::bad_line_ending},
      {"leading empty line", true, "\r\nGET / HTTP/1.1\r\n\r\n", http::error::bad_method},
      {"method with a slash", true, "GE/T / HTTP/1.1\r\n\r\n", http::error::bad_method},
      {"two blanks", true, "GET  / HTTP/1.1\r\n\r\n", http::error::bad_target},
      {"control in target", true, "GET /\x7f HTTP/1.1\r\n\r\n", http::error::bad_target},
      {"version", true, "GET / HTTP/1.10\r\n\r\n", http::error::bad_version},
      {"status of two digits", false, "HTTP/1.1 20 OK\r\n\r\n", http::error::bad_status},
      {"control in reason", false, "HTTP/1.1 200 O\x01K\r\n\r\n", http::error::bad_reason},
      {"chunk size not hex", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", http::error::bad_chunk},
      {"chunk size overflow", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", http::error::bad_chunk},
      {"chunk extension junk", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n0\r\n\r\n", http::error::bad_chunk_extension},
      {"chunk without its CRLF", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", http::error::bad_chunk},
      {"bad trailer", true, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n", http::error::bad_field},
  };
  for (const auto& c : cases) {
    // The same error must come whether the bytes arrive singly or at once; otherwise a refusal
    // would depend on how the network cuts the stream.
    for (const std::size_t step : {std::size_t{1}, c.input.size()}) {
      Parsed got;
      if (c.request) {
        httpext::MessageParser<true> p;
        got = Feed(p, c.input, step);
      } else {
        httpext::MessageParser<false> p;
        got = Feed(p, c.input, step);
      }
      EXPECT_EQ(got.ec, http::make_error_code(c.want)) << c.name << " step " << step << ": " << got.ec.message();
    }
  }
}

TEST(MessageParser, ChecksEveryByteOfLongValues) {
  // Values are checked a word at a time: a fault must be found wherever it sits in the word.
  for (std::size_t at = 1; at < 23; ++at) {
    // Both ends of the control range, the delete character just above the printable ones, and a CR
    // with no LF after it.
    for (const char c : {'\x00', '\x01', '\x1f', '\x7f', '\r'}) {
      std::string value(24, 'a');
      value[at] = c;
      httpext::MessageParser<true> p;
      EXPECT_EQ(Feed(p, "GET / HTTP/1.1\r\nX: " + value + "\r\n\r\n", 100).ec, http::make_error_code(http::error::bad_value))
          << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
    }
    // These lie next to the refused ones or have the high bit set. The last kind is negative where
    // char is signed, so a check by signed comparison would take it for a control character.
    for (const char c : {'\t', '\x80', '\xff', '~', ' '}) {
      std::string value(24, 'a');
      value[at] = c;
      httpext::MessageParser<true> p;
      const auto got = Feed(p, "GET / HTTP/1.1\r\nX: " + value + "\r\n\r\n", 100);
      EXPECT_FALSE(got.ec) << "byte " << int(static_cast<unsigned char>(c)) << " at " << at;
      EXPECT_EQ(p.header.Get("X"), value);
    }
  }
}

TEST(MessageParser, BoundsHeadsChunkLinesAndBodies) {
  {
    httpext::MessageParser<true> p;
    p.header_limit(64);
    // The head is 128 bytes long, twice the limit, and ends properly, so length alone is the
    // reason for the refusal.
    const auto got = Feed(p, "GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'a') + "\r\n\r\n", 5);
    EXPECT_EQ(got.ec, http::make_error_code(http::error::header_limit));
  }
  {  // a head that never ends is refused at the limit, not buffered without end
    httpext::MessageParser<true> p;
    p.header_limit(64);
    const auto got = Feed(p, "GET / HTTP/1.1\r\nX-Long: " + std::string(1000, 'a'), 10);
    EXPECT_EQ(got.ec, http::make_error_code(http::error::header_limit));
    // No byte was taken although several pieces were offered: the parser leaves an incomplete head
    // in the caller's buffer, so this limit is also what bounds that buffer.
    EXPECT_EQ(got.used, 0u);
  }
  {  // exactly at the limit is fine
    const std::string head = "GET / HTTP/1.1\r\nX: " + std::string(20, 'a') + "\r\n\r\n";
    httpext::MessageParser<true> p;
    // The head is 43 bytes: 16 for the request line, 3 for the name and blank, 20 for the value
    // and 4 for the line ends. The limit itself is still allowed.
    p.header_limit(static_cast<std::uint32_t>(head.size()));
    EXPECT_FALSE(Feed(p, head, 3).ec);
  }
  {
    httpext::MessageParser<true> p;
    p.body_limit(4);
    // The announced 5 is over the limit of 4, so the length can be judged before the body is read.
    EXPECT_EQ(Feed(p, "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 100).ec,
              http::make_error_code(http::error::body_limit));
  }
  {
    httpext::MessageParser<true> p;
    p.body_limit(4);
    // Each chunk is within the limit of 4, but 2 and 3 make 5. The limit has to count the sum over
    // all chunks.
    EXPECT_EQ(Feed(p, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\nabc\r\n0\r\n\r\n", 100).ec,
              http::make_error_code(http::error::body_limit));
  }
  {  // chunk extensions are free text, but not without end
    httpext::MessageParser<true> p;
    // The extension reaches 5000 bytes with no line end in sight. Without a bound the caller would
    // have to buffer the chunk line for as long as the sender goes on.
    EXPECT_EQ(Feed(p, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;" + std::string(5000, 'x'), 100).ec,
              http::make_error_code(http::error::bad_chunk));
  }
}

TEST(MessageParser, KnowsWhenTheStreamEndedTooSoon) {
  // The three inputs stop inside the head, inside a body with a length, and inside a chunk.
  for (const std::string input : {"GET / HTTP/1.1\r\nHost:", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
                                   "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab"}) {
    httpext::MessageParser<true> p;
    // Feed is not told that the stream ended, so it reports an unfinished message and no error.
    auto got = Feed(p, input, 4);
    EXPECT_FALSE(got.ec) << input;
    EXPECT_FALSE(got.done) << input;
    error_code ec;
    // The end of the stream turns the same state into an error. Only a body that is framed by the
    // end of the stream may finish this way.
    p.put_eof(ec);
    EXPECT_EQ(ec, http::make_error_code(http::error::partial_message)) << input;
  }
  httpext::MessageParser<false> p;
  // Must be set before the head is parsed. The answer then ends with its head, though its length
  // field promises 100 bytes.
  p.skip(true);  // the answer to HEAD
  const auto got = Feed(p, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 4);
  EXPECT_TRUE(got.done);
  // The length can still be read, so it can be passed on even though no body follows.
  EXPECT_EQ(p.content_length(), 100u);
}

TEST(MessageParser, HandsOutBodyBytesAsSoonAsTheyArrive) {
  // A streamed answer (server-sent events): each piece must reach the caller without the
  // parser waiting for more.
  httpext::MessageParser<false> p;
  error_code ec;
  std::string buffer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nevent1\r\n";
  // The first call takes the head and stops there; no room has been given yet, so the body bytes
  // stay in the buffer.
  buffer.erase(0, p.put(boost::asio::buffer(buffer), ec));
  ASSERT_FALSE(ec);
  ASSERT_TRUE(p.is_header_done());
  char room[64];
  // The room is set once and used for all calls below. The parser moves its own position forward,
  // so later pieces land after earlier ones.
  p.bodyData = room;
  p.bodySize = sizeof room;
  buffer.erase(0, p.put(boost::asio::buffer(buffer), ec));
  EXPECT_FALSE(ec) << ec.message();  // not need_more: the caller passes the bytes on first
  EXPECT_EQ(std::string(room, sizeof room - p.bodySize), "event1");
  EXPECT_TRUE(buffer.empty());
  // Half of the next chunk line: nothing to hand out, so the caller must read on.
  buffer = "6\r\nev";
  // The new chunk announces six bytes and two have come. Those two are handed out at once and
  // there is no error, so the caller can pass them on.
  buffer.erase(0, p.put(boost::asio::buffer(buffer), ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(room, sizeof room - p.bodySize), "event1ev");
  // The buffer is empty now and nothing can be handed out, so this time the parser does ask for
  // more.
  buffer.erase(0, p.put(boost::asio::buffer(buffer), ec));
  EXPECT_EQ(ec, http::make_error_code(http::error::need_more));
  buffer = "ent2\r\n0\r";
  buffer.erase(0, p.put(boost::asio::buffer(buffer), ec));
  EXPECT_FALSE(ec) << ec.message();
  // "ent2" and its line end complete the chunk, but "0\r" is only part of a chunk line and stays
  // in the buffer. The caller has to append to these bytes, not replace them.
  EXPECT_EQ(buffer, "0\r");
  EXPECT_FALSE(p.is_done());
  // The buffer now holds "0\r\n\r\n": the last chunk and the empty line that ends the trailers.
  buffer += "\n\r\n";
  buffer.erase(0, p.put(boost::asio::buffer(buffer), ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(std::string(room, sizeof room - p.bodySize), "event1event2");
}

// A reader that takes body bytes from the stream straight into the parser's room where the
// parser allows it, and passes everything else through put, as the proxy does with its
// service's answers. Each read takes what the stream holds up to the room the parser names.
TEST(MessageParser, LetsBodyBytesBeReadStraightIntoItsRoomNeverPastTheFraming) {
  struct Case {
    const char* name;
    std::string head;
    std::string rest;  // what follows the head on the stream
    bool eof;
    std::string body;
    std::string left;  // bytes after the message, which no read may take
  };
  // Bytes follow the message in two of the cases. A direct read does not pass through the parser's
  // checks, so the room it names is all that keeps the reader out of them.
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789HTTP/1.1 200 OK\r\n", false,
       "0123456789", "HTTP/1.1 200 OK\r\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\nA;x=1\r\n, world!!!\r\n0\r\nX-T: 1\r\n\r\nEXTRA", false, "hello, world!!!", "EXTRA"},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\n\r\n", "streamed body", true, "streamed body", ""},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", "only ten..", true, "only ten..", ""},
  };
  for (const auto& c : cases) {
    httpext::MessageParser<false> p;
    error_code ec;
    // The head has to be parsed on its own first, since it is what fixes the framing for the
    // direct reads.
    ASSERT_EQ(p.put(boost::asio::buffer(c.head), ec), c.head.size()) << c.name;
    ASSERT_FALSE(ec) << c.name;
    std::size_t pos = 0;
    std::string body;
    while (!p.is_done() && !ec) {
      // Four bytes are fewer than any body here, so each takes several rounds.
      std::string room(4, '\0');
      p.bodyData = room.data();
      p.bodySize = room.size();
      if (const std::size_t direct = p.DirectBodyRoom(); direct > 0) {
        ASSERT_LE(direct, room.size()) << c.name;
        // For the ten-byte body, once eight bytes are taken the parser may name at most 2, even
        // though the room has 4 and the stream holds more.
        const std::size_t n = std::min(direct, c.rest.size() - pos);
        // The parser still wants bytes but the stream has none. This may happen only in the cases
        // that end with the stream, where put_eof either finishes the message or reports it as cut
        // short.
        if (n == 0) {
          ASSERT_TRUE(c.eof) << c.name << ": a read past the stream";
          p.put_eof(ec);
          // Leaving here skips the append below, which loses nothing because this round read no
          // bytes.
          break;
        }
        std::memcpy(room.data(), c.rest.data() + pos, n);
        pos += n;
        // The parser did not see these bytes, so it must be told their number. It needs it to
        // count down the framing and to lower bodySize, on which the append below relies.
        p.TookDirect(n);
      } else {
        // Zero direct room means that framing comes next, such as a chunk line or trailers, and
        // only put can read that. It may hand out body bytes in the same call.
        pos += p.put(boost::asio::buffer(c.rest.data() + pos, c.rest.size() - pos), ec);
        if (ec == http::error::need_buffer) ec = {};
      }
      body.append(room.data(), room.size() - p.bodySize);
    }
    EXPECT_EQ(body, c.body) << c.name;
    // Whatever was not taken must be exactly what follows the message, to the byte.
    EXPECT_EQ(c.rest.substr(pos), c.left) << c.name;
    // The name is wrapped in a string view because comparing two C strings directly would compare
    // their addresses.
    if (std::string_view(c.name) == "cut short") {
      EXPECT_EQ(ec, http::make_error_code(http::error::partial_message)) << c.name;
    } else {
      EXPECT_FALSE(ec) << c.name << ": " << ec.message();
      EXPECT_TRUE(p.is_done()) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumo

namespace lumo {
namespace {

TEST(MessageParser, TellsConnectionOptionsFromTheFieldsTheyName) {
  struct Case {
    const char* connection;
    // Three separate answers from one field: whether the connection stays open, whether an upgrade
    // is asked for, and whether other fields are named that must not be forwarded.
    bool keepAlive, upgrade, namesFields;
  };
  // RFC 9110 7.6.1: "close" and "keep-alive" are options; any other name is a field for this hop.
  const std::vector<Case> cases = {
      {"keep-alive", true, false, false},
      {"Close", false, false, false},
      {"Upgrade", true, true, false},
      {"upgrade, X-Secret", true, true, true},
      {" , X-Request-Id ,Authorization", true, false, true},
  };
  // Options match in any letter case and empty list elements are skipped. "upgrade, X-Secret" sets
  // two answers at once, so finding an option must not end the scan of the list.
  for (const auto& c : cases) {
    httpext::MessageParser<true> p;
    const auto parsed = Feed(p, fmt::format("GET / HTTP/1.1\r\nHost: h\r\nConnection: {}\r\n\r\n", c.connection), 5);
    ASSERT_TRUE(parsed.done) << c.connection;
    EXPECT_EQ(p.keep_alive(), c.keepAlive) << c.connection;
    EXPECT_EQ(p.upgrade_asked(), c.upgrade) << c.connection;
    EXPECT_EQ(p.names_fields(), c.namesFields) << c.connection;
  }
}

}  // namespace
}  // namespace lumo
