/*
 * Checks how typed values are read from one environment variable, and above all how an unset
 * variable differs from one set to an empty string. Tests call the readers before the first Set to
 * see the default, then overwrite the variable case by case.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "envutil/envutil.h"

namespace lumo::envutil {
namespace {

constexpr const char* kVar = "LUMO_ENVUTIL_TEST";

class EnvutilTest : public testing::Test {
 protected:
  // The next test starts by expecting the variable to be unset, so it must not survive this one.
  void TearDown() override { unsetenv(kVar); }
  static void Set(const char* value) { setenv(kVar, value, 1); }
};

TEST_F(EnvutilTest, BoolUnsetGivesDefaultAndSetEmptyGivesFalse) {
  EXPECT_TRUE(BoolOrDef(kVar, true));
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    Set(yes);
    EXPECT_TRUE(BoolOrDef(kVar, false)) << yes;
  }
  // A set value outside the accepted spellings gives false, not the default, which is true here to
  // tell the two apart.
  for (const char* no : {"", "0", "yes", "tRUE", " true", "on"}) {
    Set(no);
    EXPECT_FALSE(BoolOrDef(kVar, true)) << '"' << no << '"';
  }
}

TEST_F(EnvutilTest, IntAcceptsOnlySignAndDigits) {
  EXPECT_EQ(IntOrDef(kVar, 7), 7);
  // Here malformed text gives the default 7, and so does a number one past INT64_MAX: it is not
  // clamped.
  const struct {
    const char* value;
    std::int64_t want;
  } cases[] = {{"42", 42},   {"-3", -3},   {"+5", 5},   {"", 7},    {" 1", 7},
               {"1 ", 7},    {"0x10", 7},  {"1e3", 7},  {"-", 7},   {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", 7}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    Set(c.value);
    EXPECT_EQ(IntOrDef(kVar, 7), c.want) << '"' << c.value << '"';
  }
}

TEST_F(EnvutilTest, StringSliceSplitsTrimsAndKeepsEmptyPieces) {
  EXPECT_EQ(StringSliceOrDef(kVar, {"d"}), std::vector<std::string>{"d"});
  Set("");
  EXPECT_EQ(StringSliceOrDef(kVar, {"d"}), std::vector<std::string>{""});
  Set(" a , b,,c\t");
  EXPECT_EQ(StringSliceOrDef(kVar, {}), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST_F(EnvutilTest, StringSetButEmptyCounts) {
  EXPECT_EQ(StringOrDef(kVar, "def"), "def");
  Set("");
  EXPECT_EQ(StringOrDef(kVar, "def"), "");
}

}  // namespace
}  // namespace lumo::envutil
