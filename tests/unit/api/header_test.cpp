/*
 * Checks how header names are brought to canonical form, how a Header keeps several values under
 * one name, and which strings pass as header values.
 */
#include "api/header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumo::api {
namespace {

using ::testing::ElementsAre;

TEST(CanonicalHeaderKey, UpperCasesEachWordAndLeavesInvalidNamesAlone) {
  // The first letter and each letter after a hyphen go to upper case and the others to lower; a
  // space or colon makes the name invalid, and it comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"X-LUMO-USER-TOKEN", "X-Lumo-User-Token"},
      {"authentication", "Authentication"},
      {"retry-after", "Retry-After"},
      {"x--y", "X--Y"},
      {"etag2", "Etag2"},
      {"bad name", "bad name"},
      {"bad:name", "bad:name"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(Header, SetReplacesAddAppendsUnderTheCanonicalName) {
  Header header;
  header.Add("x-a", "1");
  header.Add("X-A", "2");
  EXPECT_THAT(*header.Values("x-A"), ElementsAre("1", "2"));
  header.Set("X-a", "3");
  EXPECT_THAT(*header.Values("X-A"), ElementsAre("3"));
  EXPECT_EQ(header.Get("missing"), "");
  EXPECT_FALSE(header.Has("missing"));
}

TEST(Header, ValuesWithLineBreaksOrControlCharactersAreRefused) {
  EXPECT_TRUE(IsHeaderValue("Bearer abc\tdef"));
  EXPECT_TRUE(IsHeaderValue(""));
  EXPECT_FALSE(IsHeaderValue("abc\r\nX-Evil: 1"));
  EXPECT_FALSE(IsHeaderValue("abc\n"));
  // The explicit length keeps the NUL in the string; from the bare literal it would end after "a".
  EXPECT_FALSE(IsHeaderValue(std::string("a\0b", 3)));
  EXPECT_FALSE(IsHeaderValue("a\x7f"));
}

}  // namespace
}  // namespace lumo::api
