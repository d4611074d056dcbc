/*
 * Checks the logger from level names through record layouts to the moment records are written. The
 * formatting tests call FormatRecord and its helpers directly and compare exact text. The Logger
 * tests work on process-wide level, layout and sink, so they set the layout they need and put back
 * the sink and level they change; output is caught by a sink, by StderrFile, or in a child process
 * for the paths that exit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/control_escape.h"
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
  // The quote inside the input comes back escaped, so the error shows where the rejected text
  // begins and ends.
  const auto level = ParseLevel("bo\"gus");
  ASSERT_FALSE(level.has_value());
  EXPECT_EQ(level.error().Text(), R"(not a valid log level: "bo\"gus")");
}

TEST(FormatRecord, ColourLayoutPadsMessageAndCountsSeconds) {
  const RecordTime time{std::chrono::system_clock::now(), 7s};
  // The message's own newline is dropped and the text padded to 44 characters, then a space and
  // the newline follow: "Token saved" is 11 characters, so 33 spaces of padding plus one.
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Info, "Token saved\n", time),
            "\x1b[36mINFO\x1b[0m[0007] Token saved                                  \n");
  // Seconds are padded to four digits but not cut: 12345 keeps five. The 22 characters are 5 for
  // the colour code, 4 for FATA, 4 for the reset, 7 for the bracketed seconds, a space and the x.
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Fatal, "x", {time.wall, 12345s}).substr(0, 22),
            "\x1b[31mFATA\x1b[0m[12345] x");
  // Nine characters cover the five of the colour code and the four-letter level.
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Warn, "w", time).substr(0, 9), "\x1b[33mWARN");
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Debug, "d", time).substr(0, 9), "\x1b[37mDEBU");
}

TEST(FormatRecord, ColourLayoutPadsByCharactersNotBytes) {
  const RecordTime time{std::chrono::system_clock::now(), 0s};
  const std::string record = FormatRecord(Layout::ColorText, Level::Info, "Привет", time);
  // 6 Cyrillic letters take 12 bytes; the padding counts the 6 letters.
  EXPECT_EQ(record.size(), std::string("\x1b[36mINFO\x1b[0m[0000] ").size() + 12 + (44 - 6) + 2);
}

// Runs of ASCII are counted eight bytes at a time: a letter past such a run still counts once.
TEST(FormatRecord, ColourLayoutPadsLongMixedMessagesByCharacters) {
  const RecordTime time{std::chrono::system_clock::now(), 0s};
  const std::string prefix = "\x1b[36mINFO\x1b[0m[0000] ";
  // The runes are counted by hand: sixteen ASCII characters and two longer runes make 18 in the
  // first case. The 50-character message is over the width of 44 and must get no padding.
  const struct {
    std::string message;
    std::size_t runes;
  } cases[] = {
      {"0123456789abcdef\u2013\u00fc", 18},
      {"01234567\u00fc89", 11},
      {std::string(50, 'a'), 50},
      {"\u00fc" + std::string(15, 'a'), 16},
      {"\U0001F600\U0001F600abcdefgh\u00fc\u2013", 12},  // four-byte runes across the eight-byte steps
  };
  for (const auto& c : cases) {
    const std::string record = FormatRecord(Layout::ColorText, Level::Info, c.message, time);
    // Sizes are in bytes while padding is in runes, so the message adds its byte size and the
    // padding is worked out from c.runes. The final 2 is the space and newline that end the
    // record.
    EXPECT_EQ(record.size(), prefix.size() + c.message.size() + (c.runes < 44 ? 44 - c.runes : 0) + 2) << c.message;
  }
}

// A rune of two, three or four bytes counts once at every offset from the start: across and
// inside each eight-byte step and in the bytes left after the last one.
TEST(FormatRecord, ColourLayoutCountsARuneOnceWhereverItFalls) {
  const RecordTime time{std::chrono::system_clock::now(), 0s};
  const std::string prefix = "\x1b[36mINFO\x1b[0m[0000] ";
  for (std::string_view rune : {"\u00fc", "\u2013", "\U0001F600"}) {
    for (std::size_t before = 0; before <= 20; ++before) {
      const std::string message = std::string(before, 'a') + std::string(rune) + "b";
      // The leading letters, the rune under test and the closing "b". With at most 20 letters this
      // is 22, so 44 - runes cannot wrap around.
      const std::size_t runes = before + 2;
      const std::string record = FormatRecord(Layout::ColorText, Level::Info, message, time);
      EXPECT_EQ(record.size(), prefix.size() + message.size() + (44 - runes) + 2) << message;
    }
  }
}

// An invalid byte is padded as its escape, four characters wide.
TEST(FormatRecord, ColourLayoutPadsAnInvalidByteAsItsEscape) {
  const RecordTime time{std::chrono::system_clock::now(), 0s};
  // The width is 8: "a" is 1, the escape \xff is 4, and the dash, the emoji and "b" are 1 each.
  EXPECT_EQ(FormatRecord(Layout::ColorText, Level::Info, "a\xff\u2013\U0001F600b", time),
            "\x1b[36mINFO\x1b[0m[0000] a\\xff\u2013\U0001F600b" + std::string(44 - 8, ' ') + " \n");
}

// A message escaped already (as the request log's lines are) is laid out as the escaping would
// have left it.
TEST(AppendRecord, AnEscapedMessageIsLaidOutAsEscapingWouldLeaveIt) {
  const RecordTime time{std::chrono::system_clock::now(), 3s};
  // These messages hold what the colour layout leaves alone, such as colour codes and backslashes,
  // so FormatRecord on the same text gives the expected record. The empty message covers a record
  // that is padding alone.
  for (std::string_view message : {"GET /a \u2013 200 OK", "GET /\\x1b[2K \u2013 \x1b[33m404 Not Found\x1b[0m",
                                   R"(POST /a\\b "q" \u2013 200 OK)", ""}) {
    std::string laidOut;
    AppendRecord(laidOut, Layout::ColorText, Level::Info, message, time, Escaped::Yes);
    EXPECT_EQ(laidOut, FormatRecord(Layout::ColorText, Level::Info, message, time)) << message;
  }
}

TEST(FormatRecord, PlainLayoutQuotesOnlyWhenNeeded) {
  const RecordTime time{std::chrono::system_clock::time_point{}, 0s};
  // The expected time goes through the same formatter because its text depends on the machine's
  // time zone.
  const std::string wall = FormatRfc3339(time.wall);
  EXPECT_EQ(FormatRecord(Layout::PlainText, Level::Info, "Token saved", time),
            "time=\"" + wall + "\" level=info msg=\"Token saved\"\n");
  // None of these punctuation characters forces quotes, while the space in the message above does.
  EXPECT_EQ(FormatRecord(Layout::PlainText, Level::Error, "plain-text_1.0/@^+", time),
            "time=\"" + wall + "\" level=error msg=plain-text_1.0/@^+\n");
}

TEST(AppendLogfmtValue, EscapesQuotesBackslashesAndControls) {
  // An empty value stays empty, without quotes. Non-ASCII letters bring quotes but are not
  // escaped, whereas the invalid byte is. The length 4 keeps the trailing NUL in the string.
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

// Whatever reaches a message, no layout hands a terminal a control character: the colour
// layout keeps only the program's own colour codes, and the JSON layout stays JSON.
TEST(FormatRecord, NoLayoutWritesControlCharacters) {
  const RecordTime time{std::chrono::system_clock::time_point{}, 0s};
  const struct {
    std::string message;
    std::string colour;  // the message as the colour layout shows it
    std::string plain;   // the msg value of the plain layout
    std::string json;    // the msg value of the JSON layout, as written
  } cases[] = {
      {"erase \x1b[2K line", R"(erase \x1b[2K line)", R"("erase \x1b[2K line")", R"("erase \u001b[2K line")"},
      {"a\rforged", R"(a\rforged)", R"("a\rforged")", R"("a\rforged")"},
      {"clip \x1b]52;c;eA==\x07", R"(clip \x1b]52;c;eA==\a)", R"("clip \x1b]52;c;eA==\a")",
       R"("clip \u001b]52;c;eA==\u0007")"},
      {"c1 \xc2\x9b" "31m", R"(c1 \u009b31m)", R"("c1 \u009b31m")", R"("c1 \u009b31m")"},
      {"raw \x9b byte", R"(raw \x9b byte)", R"("raw \x9b byte")", R"("raw \ufffd byte")"},
      {"del \x7f", R"(del \x7f)", R"("del \x7f")", R"("del \u007f")"},
      {"hide \x1b[8mme", R"(hide \x1b[8mme)", R"("hide \x1b[8mme")", R"("hide \u001b[8mme")"},
      {"\x1b[31mred\x1b[0m", "\x1b[31mred\x1b[0m", R"("\x1b[31mred\x1b[0m")", R"("\u001b[31mred\u001b[0m")"},
  };
  const std::string tag = "\x1b[36mINFO\x1b[0m[0000] ";
  for (const auto& c : cases) {
    const std::string colour = FormatRecord(Layout::ColorText, Level::Info, c.message, time);
    // Padding follows the message, so the comparison stops at its end.
    EXPECT_EQ(colour.substr(0, tag.size() + c.colour.size()), tag + c.colour) << c.colour;
    const std::string plain = FormatRecord(Layout::PlainText, Level::Info, c.message, time);
    EXPECT_TRUE(plain.ends_with(" msg=" + c.plain + "\n")) << plain;
    const std::string json = FormatRecord(Layout::Json, Level::Info, c.message, time);
    // The comma after the value proves it ended there, since the time key comes next.
    EXPECT_NE(json.find(R"("msg":)" + c.json + ","), std::string::npos) << json;
    EXPECT_NO_THROW((void)nlohmann::json::parse(json)) << json;
  }
}

TEST(Outside, EscapesControlsAndBackslashesWhereverFormatted) {
  // A backslash already in the input is doubled, so the typed text \x1b in the result cannot be
  // mistaken for an escaped control character.
  EXPECT_EQ(fmt::format("GET {} ok", Outside("/a\\x1b\x1b[2K\r\xc2\x85\xff/é")),
            R"(GET /a\\x1b\x1b[2K\r\u0085\xff/é ok)");
  // Colour codes are escaped here as well, unlike in a message given to the colour layout.
  EXPECT_EQ(EscapeOutside("\x1b[36mnot ours\x1b[0m"), R"(\x1b[36mnot ours\x1b[0m)");
  // The width applies to the escaped text: a tab becomes two characters, leaving four spaces of
  // the six.
  EXPECT_EQ(fmt::format("[{:>6}]", Outside("\t")), "[    \\t]");
}

TEST(Logger, WritesOnlyAtOrAboveTheLevel) {
  std::string captured;
  // The sink holds a reference to a local string, so it must be taken out before the test returns.
  SetSink([&](std::string_view record) { captured.append(record); });
  SetLayout(Layout::Json);
  SetLevel(Level::Info);
  Debug("hidden {}", 1);
  Info("shown {}", 2);
  SetLevel(Level::Debug);
  Debug("now shown {}", 3);
  SetSink({});
  // Level is shared by the whole process, and later tests count on Info being written and Debug
  // not.
  SetLevel(Level::Info);
  EXPECT_EQ(captured.find("hidden"), std::string::npos);
  EXPECT_NE(captured.find(R"("msg":"shown 2")"), std::string::npos);
  EXPECT_NE(captured.find(R"("msg":"now shown 3")"), std::string::npos);
}

TEST(LoggerDeathTest, FatalExitsWithStatusOneEvenWhenNotWritten) {
  // The statement runs in a child process, so the layout and level set inside it do not reach the
  // other tests. The pattern is matched against the child's standard error.
  EXPECT_EXIT(
      {
        SetLayout(Layout::PlainText);
        Fatal("Failed to load configuration: {}", "broken");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"Failed to load configuration: broken\"");
  // With the level above Fatal nothing is written, yet the process still ends with status 1.
  EXPECT_EXIT(
      {
        SetLevel(Level::Panic);
        Fatal("quiet");
      },
      testing::ExitedWithCode(1), "^$");
}

// StderrFile points standard error at a temporary file while it lives; Text reads what it got.
class StderrFile {
 public:
  // The original standard error is duplicated before descriptor 2 is redirected; without that copy
  // the destructor could not bring it back. The member order matters, as file_ and saved_ are set
  // up in the order they are declared.
  StderrFile() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
  ~StderrFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // A file from tmpfile is deleted when it is closed, so nothing is left to clean up.
    std::fclose(file_);
  }
  std::string Text() {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      // Descriptor 2 and file_ share one file offset, so an ordinary read or seek would move the
      // place where the next record lands. pread takes its own position and leaves the shared one
      // alone, which lets Text be called between writes; it starts at 0 and gives the whole
      // content each time.
      const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file_;
  int saved_;
};

// Messages gives the message of each plain-layout record in text, in order.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    // Relies on each record ending in a newline and on no message containing a raw one.
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // 16 is the length of " level=info msg=". Quotes are not undone, so callers use messages the
    // plain layout leaves bare.
    out.push_back(line.substr(line.find(" level=info msg=") + 16));
    at = end + 1;
  }
  return out;
}

TEST(Logger, HeldRecordsGoOutTogetherInTheirOrderAmongAllRecords) {
  SetLayout(Layout::PlainText);
  StderrFile err;
  // True tells the caller that this record is the first one held and a Flush is now needed; later
  // records join that flush and get false.
  EXPECT_TRUE(WriteSoon(Level::Info, "one"));
  EXPECT_FALSE(WriteSoon(Level::Info, "two"));  // a flush is already due
  // False here means the record was dropped for its level; it does not turn up in the output
  // below.
  EXPECT_FALSE(WriteSoon(Level::Debug, "below the level"));
  EXPECT_EQ(err.Text(), "");
  Info("three");  // what is held goes first
  // Writing "three" emptied the hold, so the next held record asks for a flush again. The check
  // below does not see "four" yet.
  EXPECT_TRUE(WriteSoon(Level::Info, "four"));
  EXPECT_THAT(Messages(err.Text()), testing::ElementsAre("one", "two", "three"));
  Flush();
  // A second Flush with nothing held must not write the records again.
  Flush();
  EXPECT_THAT(Messages(err.Text()), testing::ElementsAre("one", "two", "three", "four"));
}

TEST(Logger, HeldRecordsGoOutAtOnceAfter64KiB) {
  SetLayout(Layout::PlainText);
  StderrFile err;
  std::vector<std::string> expected;
  // The first output ends the loop. The cap ends it if none comes: 1000 records of over 100 bytes
  // are well past 64 KiB.
  while (err.Text().empty() && expected.size() < 1000) {
    expected.push_back(std::to_string(expected.size()) + std::string(100, 'x'));
    (void)WriteSoon(Level::Info, expected.back());
  }
  const std::size_t written = err.Text().size();
  EXPECT_GE(written, 64u * 1024);
  // A record here is about 150 bytes, so going over by less than 200 shows the write came with the
  // record that reached the limit.
  EXPECT_LT(written, 64u * 1024 + 200);
  EXPECT_EQ(Messages(err.Text()), expected);
  // True shows that the write at the limit left nothing held and no flush due.
  EXPECT_TRUE(WriteSoon(Level::Info, "after"));
  Flush();
  expected.push_back("after");
  EXPECT_EQ(Messages(err.Text()), expected);
}

TEST(Logger, WithASinkARecordHeldGoesToItAtOnce) {
  std::string captured;
  SetSink([&](std::string_view record) { captured.append(record); });
  SetLayout(Layout::Json);
  // Nothing stays held when a sink is set, so no flush is asked for.
  EXPECT_FALSE(WriteSoon(Level::Info, "now"));
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(captured.rfind(R"({"level":"info","msg":"now","time":)", 0), 0u) << captured;
  SetSink({});
}

TEST(LoggerDeathTest, HeldRecordsOutliveExitAndFatal) {
  // No Flush is called in the child: leaving through std::exit alone must write the held record.
  EXPECT_EXIT(
      {
        SetLayout(Layout::PlainText);
        (void)WriteSoon(Level::Info, "held at exit");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^time=[^\n]* level=info msg=\"held at exit\"\n$");
  // The held record has to come before the fatal one, in the order they were logged.
  EXPECT_EXIT(
      {
        SetLayout(Layout::PlainText);
        (void)WriteSoon(Level::Info, "held");
        Fatal("broken");
      },
      testing::ExitedWithCode(1), "^time=[^\n]* level=info msg=held\ntime=[^\n]* level=fatal msg=broken\n$");
  // The level is raised after "held" was accepted, so that record still goes out while the fatal
  // one is left out.
  EXPECT_EXIT(
      {
        SetLayout(Layout::PlainText);
        (void)WriteSoon(Level::Info, "held");
        SetLevel(Level::Panic);
        Fatal("quiet");
      },
      testing::ExitedWithCode(1), "^time=[^\n]* level=info msg=held\n$");
}

TEST(FormatRfc3339, UsesZForUtcAndTheLocalOffsetOtherwise) {
  setenv("TZ", "UTC", 1);
  // Changing TZ takes effect for the C time functions once tzset reads it again.
  tzset();
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // POSIX gives the offset as what must be added to local time to reach UTC, so -3 means three
  // hours ahead and prints as +03:00.
  setenv("TZ", "MSK-3", 1);
  tzset();
  // 40 times 365 days skips the ten leap days from 1972 to 2008, so the date falls ten days before
  // 1 January 2010; midnight UTC is 03:00 local.
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 40)),
            "2009-12-22T03:00:00+03:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace lumo::logging
