#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "logging/level.h"
#include "logging/logger.h"
#include "logging/record_format.h"

namespace lumo::logging {
namespace {

using namespace std::chrono_literals;

TEST(ParseLevel, AcceptsNamesInAnyCaseAndWarning) {
  const struct {
    const char* text;
    Level level;
  } cases[] = {{"debug", Level::Debug}, {"INFO", Level::Info}, {"WARNING", Level::Warn}, {"warn", Level::Warn},
               {"Error", Level::Error}, {"fatal", Level::Fatal}, {"panic", Level::Panic}, {"trace", Level::Trace}};
  for (const auto& c : cases) {
    const auto level = ParseLevel(c.text);
    ASSERT_TRUE(level.has_value()) << c.text;
    EXPECT_EQ(*level, c.level) << c.text;
  }
}

TEST(ParseLevel, RejectsUnknownTextQuotingIt) {
  const auto level = ParseLevel("bo\"gus");
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().Text(), R"(not a valid log level: "bo\"gus")");
}

TEST(FormatRecord, ColourLayoutPadsMessageAndCountsSeconds) {
  const RecordTime time{std::chrono::system_clock::now(), 7s};
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Info, "Token saved\n", time),
            "\x1b[36mINFO\x1b[0m[0007] Token saved                                  \n");
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Fatal, "x", {time.wall, 12345s}).substr(0, 22),
            "\x1b[31mFATA\x1b[0m[12345] x");
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Warn, "w", time).substr(0, 9), "\x1b[33mWARN");
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Debug, "d", time).substr(0, 9), "\x1b[37mDEBU");
}

TEST(FormatRecord, ColourLayoutPadsByCharactersNotBytes) {
  const RecordTime time{std::chrono::system_clock::now(), 0s};
  const std::string record = FormatRecord(Layout::ColorText, Level::Info, "Привет", time);
  // 6 Cyrillic letters take 12 bytes; the padding counts the 6 letters.
  EXPECT_EQ(record.size(), std::string("\x1b[36mINFO\x1b[0m[0000] ").size() + 12 + (44 - 6) + 2);
}

TEST(FormatRecord, PlainLayoutQuotesOnlyWhenNeeded) {
  const RecordTime time{std::chrono::system_clock::time_point{}, 0s};
  const std::string wall = FormatRfc3339(time.wall);
  EXPECT_EQ(FormatRecord(Layout::PlainText, Level::Info, "Token saved", time),
            "time=\"" + wall + "\" level=info msg=\"Token saved\"\n");
  EXPECT_EQ(FormatRecord(Layout::PlainText, Level::Error, "plain-text_1.0/@^+", time),
            "time=\"" + wall + "\" level=error msg=plain-text_1.0/@^+\n");
}

TEST(AppendLogfmtValue, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nnext\t", R"("line\nnext\t")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\xff", R"("\xff")"},
      {"тест", "\"тест\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogfmtValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(FormatRecord, JsonLayoutKeepsKeyOrderAndEscapes) {
  const RecordTime time{std::chrono::system_clock::time_point{}, 0s};
  EXPECT_EQ(FormatRecord(Layout::Json, Level::Warn, "a<b & \"c\"", time),
            R"({"level":"warn","msg":"a\u003cb \u0026 \"c\"","time":")" + FormatRfc3339(time.wall) + "\"}\n");
}

TEST(Logger, WritesOnlyAtOrAboveTheLevel) {
  std::string captured;
  SetSink([&](std::string_view record) { captured.append(record); });
  SetLayout(Layout::Json);
  SetLevel(Level::Info);
  Debug("hidden {}", 1);
  Info("shown {}", 2);
  SetLevel(Level::Debug);
  Debug("now shown {}", 3);
  SetSink({});
  SetLevel(Level::Info);
  EXPECT_EQ(captured.find("hidden"), std::string::npos);
  EXPECT_NE(captured.find(R"("msg":"shown 2")"), std::string::npos);
  EXPECT_NE(captured.find(R"("msg":"now shown 3")"), std::string::npos);
}

TEST(LoggerDeathTest, FatalExitsWithStatusOneEvenWhenNotWritten) {
  EXPECT_EXIT(
      {
        SetLayout(Layout::PlainText);
        Fatal("Failed to load configuration: {}", "broken");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"Failed to load configuration: broken\"");
  EXPECT_EXIT(
      {
        SetLevel(Level::Panic);
        Fatal("quiet");
      },
      testing::ExitedWithCode(1), "^$");
}

TEST(FormatRfc3339, UsesZForUtcAndTheLocalOffsetOtherwise) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
  setenv("TZ", "MSK-3", 1);
  tzset();
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 40)),
            "2009-12-22T03:00:00+03:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace lumo::logging
