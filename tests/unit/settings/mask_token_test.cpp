/*
 * Checks MaskToken's output on both sides of each length step: up to 4 bytes hidden whole, then
 * one, two or three bytes kept at each end from 5, 9 and 15 bytes on.
 */
#include "stringext/mask_token.h"

#include <gtest/gtest.h>

namespace lumo::stringext {
namespace {

TEST(MaskToken, KeepsMoreBytesForLongerTokens) {
  struct Case {
    std::string token, want;
  };
  const Case cases[] = {
      {"", "<hidden>"},
      {"abcd", "<hidden>"},
      {"abcde", "a...e"},
      {"abcdefgh", "a...h"},
      {"abcdefghi", "ab...hi"},
      {"abcdefghijklmn", "ab...mn"},
      {"abcdefghijklmno", "abc...mno"},
      {"\xd0\x96\xd0\x96\xd0\x96", "\xd0...\x96"},  // cut by bytes, inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(MaskToken(c.token), c.want) << c.token.size();
}

}  // namespace
}  // namespace lumo::stringext
