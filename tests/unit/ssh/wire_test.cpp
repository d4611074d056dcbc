/*
 * Pins down the SSH wire format byte by byte, for both writing and reading, plus the cleaning of
 * text for display. Most tests walk a table of cases and print the input on a mismatch, which
 * identifies the failing row. Reader errors are sticky state, so the tests look at Ok() after a
 * read and not just at the value returned.
 */
#include <gtest/gtest.h>

#include "ssh/test_util.h"
#include "ssh/wire.h"

namespace lumo::ssh {
namespace {

using testing::FromHex;
using testing::ToHex;

// The four-byte length counts the sign byte too: 80 is written as length 2 followed by 00 80.
TEST(WireWriter, MpintIsMinimalWithSignByte) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "00000000"},                        // zero
      {"0000", "00000000"},                    // zero with superfluous zeros
      {"7f", "000000017f"},
      {"80", "000000020080"},                  // top bit set: sign byte added
      {"000080", "000000020080"},              // leading zeros stripped first
      {"09a378f9b2e332a7", "0000000809a378f9b2e332a7"},  // RFC 4251 5 examples
  };
  for (const auto& c : cases) {
    Bytes out;
    WireWriter(out).Mpint(FromHex(c.in));
    EXPECT_EQ(ToHex(out), c.out) << c.in;
  }
}

// An accepted value comes back without its sign byte, so 00 80 on the wire reads as 80.
TEST(WireReader, MpintRejectsNegativeAndNonMinimalForms) {
  struct Case {
    const char* wire;
    bool ok;
    const char* value;
  } cases[] = {
      {"00000000", true, ""},
      {"000000020080", true, "80"},
      {"000000017f", true, "7f"},
      {"0000000180", false, ""},    // negative
      {"00000002007f", false, ""},  // superfluous zero
      {"0000000100", false, ""},    // zero written as 00
      {"00000003aabb", false, ""},  // truncated
  };
  for (const auto& c : cases) {
    Bytes wire = FromHex(c.wire);
    WireReader r(wire);
    ByteView v = r.Mpint();
    EXPECT_EQ(r.Ok(), c.ok) << c.wire;
    if (c.ok) {
      EXPECT_EQ(ToHex(v), c.value) << c.wire;
    }
  }
}

TEST(WireReader, NameListChecksEveryName) {
  struct Case {
    // A std::string with an explicit length keeps the embedded NUL. As a C string that case would
    // end at "a", which is a valid name.
    std::string text;
    bool ok;
    std::size_t count;
  } cases[] = {
      {"", true, 0},
      {"a", true, 1},
      {"aes128-ctr,hmac-sha2-256", true, 2},
      {"a,,b", false, 0},    // empty name
      {"a,", false, 0},
      {",a", false, 0},
      {"a b", false, 0},     // not printable without space
      {std::string("a\0b", 3), false, 0},
  };
  for (const auto& c : cases) {
    Bytes wire;
    WireWriter(wire).String(c.text);
    WireReader r(wire);
    auto names = r.NameList();
    EXPECT_EQ(r.Ok(), c.ok) << c.text;
    // One bad name voids the whole list: "a,,b" yields 0 names, not the valid ones around the gap.
    EXPECT_EQ(names.size(), c.count) << c.text;
  }
}

TEST(WireReader, StopsAtTheFirstShortFieldAndStaysFailed) {
  Bytes wire = FromHex("00000010" "6162");  // claims 16 bytes, has 2
  WireReader r(wire);
  EXPECT_TRUE(r.String().empty());
  EXPECT_FALSE(r.Ok());
  // After a failure reads give zero and nothing remains, yet AtEnd() stays false, so a failed
  // message cannot pass for a fully consumed one.
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_FALSE(r.AtEnd());
}

// Each control character becomes one '?', so "\r\n" gives two. The cap counts kept characters
// only; the dots come on top.
TEST(SanitizeText, ReplacesControlCharactersAndCaps) {
  EXPECT_EQ(SanitizeText("hi\x1b[31mthere\r\n"), "hi?[31mthere??");
  EXPECT_EQ(SanitizeText("abcdef", 3), "abc...");
}

}  // namespace
}  // namespace lumo::ssh
