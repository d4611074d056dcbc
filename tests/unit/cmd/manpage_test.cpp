/*
 * Checks the man page writer on two levels. RoffText alone must turn text into roff that prints
 * the same characters, and ManPage must do so for every piece of free text in a small command
 * tree. The finished page is judged twice, by a scan of all its lines and by exact fragments.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cmd/manpage.h"

namespace lumo::cmd {
namespace {

// Roff escapes from groff(7): \e prints a backslash, \- a minus sign, \(dq a double quote, and
// \& before a leading dot or apostrophe keeps the line from being read as a request.
TEST(RoffTextTest, EscapesWhatRoffWouldInterpret) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain words", "plain words"},
      {"--log-level", "\\-\\-log\\-level"},
      {"C:\\path\\fB", "C:\\epath\\efB"},
      {"say \"hi\"", "say \\(dqhi\\(dq"},
      {".so /etc/passwd", "\\&.so /etc/passwd"},
      {"'br", "\\&'br"},
      {"a.b 'c'", "a.b 'c'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.in), c.out) << c.in;
}

// The long descriptions, the example and the flag's help each hold a line that roff would obey if
// it were copied as it stands.
TEST(ManPageTest, TextFromTheTreeNeverStartsARequest) {
  Command root("app", "Test app");
  root.longDescription = "First line\n.so /etc/passwd\n'ft B";
  root.example = ".ex 1\n  app run";
  std::string level;
  root.AddString("level", level, ".level \\fB", {.persistent = true});
  auto run = std::make_unique<Command>("run ARG", "Run \"it\"");
  run->longDescription = ".TH EVIL 1";
  run->run = [](const Args&) -> core::Status { return {}; };
  root.AddCommand(std::move(run));

  const std::string page = ManPage(root, "1.2.3");
  std::istringstream lines(page);
  const std::set<std::string> ours = {".TH", ".SH", ".SS", ".TP", ".PP", ".RS", ".RE", ".nf", ".fi", ".B", ".I", ".RI"};
  for (std::string line; std::getline(lines, line);) {
    // Roff takes a line as a request only by its first character. For a bare request such as .nf,
    // find gives npos and substr keeps the whole line.
    if (line.starts_with(".") || line.starts_with("'")) {
      EXPECT_TRUE(ours.contains(line.substr(0, line.find(' ')))) << line;
    }
  }
  EXPECT_THAT(page, testing::StartsWith(".TH APP 1 \"\" \"app 1.2.3\" \"User Commands\"\n"));
  EXPECT_THAT(page, testing::HasSubstr("\\&.so /etc/passwd\n"));
  EXPECT_THAT(page, testing::HasSubstr("\\&.TH EVIL 1\n"));
  EXPECT_THAT(page, testing::HasSubstr(".SS app run ARG [flags]\n"));
  EXPECT_THAT(page, testing::HasSubstr("\\fB\\-\\-level\\fR \\fIstring\\fR\n\\&.level \\efB\n"));
}

}  // namespace
}  // namespace lumo::cmd
