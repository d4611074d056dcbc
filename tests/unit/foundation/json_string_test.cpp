/*
 * Checks JSON quoting and the UTF-8 helpers: quoting must yield HTML-neutral, valid text for
 * broken input too, and encoding then decoding a rune must give it back.
 */
#include <gtest/gtest.h>

#include "stringext/json_string.h"
#include "stringext/utf8.h"

namespace lumo::stringext {
namespace {

TEST(JsonString, EscapesHtmlControlsAndInvalidUtf8) {
  // Invalid input costs one U+FFFD per byte, so the three-byte surrogate gives three. The explicit
  // length 2 keeps the NUL that a plain literal would end at.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\r\\", R"("tab\tnl\ncr\r\\")"},
      {std::string("\x01\0", 2), R"("\u0001\u0000")"},
      {"ok é ✓ 😀", "\"ok é ✓ 😀\""},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")"},          // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.in;
}

TEST(Utf8, RoundTripsEveryEncodingLength) {
  for (const char32_t rune : {U'A', U'é', U'✓', U'😀'}) {
    std::string text;
    AppendRune(text, rune);
    const auto decoded = DecodeRune(text, 0);
    EXPECT_EQ(decoded.rune, rune);
    // The decoder must consume exactly the bytes that were appended, one to four here.
    EXPECT_EQ(decoded.size, text.size());
  }
}

}  // namespace
}  // namespace lumo::stringext
