/*
 * Covers version parsing and ordering: loose spellings are brought to three numbers plus suffixes,
 * malformed ones are refused, and comparison follows semantic versioning precedence.
 */
#include <gtest/gtest.h>

#include "client/semver.h"

namespace lumo::client {
namespace {

TEST(SemVer, ParsesLenientlyAndNormalises) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"0.8.14", "0.8.14"}, {"v0.9", "0.9.0"}, {"1", "1.0.0"}, {"V2.1.0-rc.1+b5", "2.1.0-rc.1+b5"},
               {"1.2.3-alpha-1", "1.2.3-alpha-1"}};
  for (const auto& c : cases) {
    const auto v = ParseSemVer(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(v->String(), c.out);
  }
  // The last entry does not fit in 64 bits and must be refused, not wrapped to a smaller number.
  for (const char* bad : {"", "v", "1.2.3.4", "1..2", "a.b.c", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+", " 1.2.3",
                          "99999999999999999999.0.0"}) {
    EXPECT_FALSE(ParseSemVer(bad).has_value()) << bad;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each entry ranks strictly above the one before it.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",            "1.1.0",         "1.10.0",           "2.0.0"};
  // Neighbours are compared in both directions. Numeric parts count as numbers, so beta.11 ranks
  // above beta.2, where text order would reverse them.
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    const auto lo = ParseSemVer(ordered[i - 1]).value();
    const auto hi = ParseSemVer(ordered[i]).value();
    EXPECT_LT(CompareSemVer(lo, hi), 0) << ordered[i - 1] << " < " << ordered[i];
    EXPECT_GT(CompareSemVer(hi, lo), 0);
  }
  // Build metadata has no say in precedence, so 1.0.0+a equals v1.0.
  EXPECT_EQ(CompareSemVer(ParseSemVer("1.0.0+a").value(), ParseSemVer("v1.0").value()), 0);
}

}  // namespace
}  // namespace lumo::client
