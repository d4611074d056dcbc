/*
 * Plays key bytes into a ChoiceMenu one at a time and checks the resulting state, the selected
 * index and the text it renders. No terminal takes part: input goes in through Feed, and what
 * would be drawn comes back from Frame as a string.
 */
#include "cmd/choice_prompt.h"

#include <gtest/gtest.h>

#include <string_view>

namespace lumo::cmd {
namespace {

using State = ChoiceMenu::State;

// Returns the state after the last key, or the current one when there are no keys. It keeps
// feeding after the menu has ended, which the "nothing after the end counts" case depends on.
State FeedAll(ChoiceMenu& menu, std::string_view keys) {
  State state = menu.Current();
  for (const char key : keys) state = menu.Feed(static_cast<unsigned char>(key));
  return state;
}

TEST(ChoiceMenu, KeysMoveWrapAndChoose) {
  struct Case {
    const char* name;
    std::string_view keys;
    State state;
    std::size_t selected;
  };
  // With three choices the index runs from 0 to 2 and wraps: "jjj" goes 1, 2, 0, and two ctrl+n
  // then one ctrl+p go 1, 2, 1. Interrupting keeps the index reached so far.
  const Case cases[] = {
      {"enter takes the first", "\r", State::Chosen, 0},
      {"line feed also chooses", "\n", State::Chosen, 0},
      {"j moves down", "j\r", State::Chosen, 1},
      {"k from the top wraps to the bottom", "k\r", State::Chosen, 2},
      {"down arrow", "\x1b[B\r", State::Chosen, 1},
      {"up arrow in application mode", "\x1bOA\r", State::Chosen, 2},
      {"down wraps to the top", "jjj\r", State::Chosen, 0},
      {"ctrl+n and ctrl+p", "\x0e\x0e\x10\r", State::Chosen, 1},
      {"modified arrows count as arrows", "\x1b[1;5B\r", State::Chosen, 1},
      {"other keys and sequences are ignored", "x \x1b[C\x1b[5~q\r", State::Chosen, 0},
      {"ctrl+c interrupts", "j\x03", State::Interrupted, 1},
      {"ctrl+d ends the input", "\x04", State::EndOfInput, 0},
      {"nothing after the end counts", "\x03\r", State::Interrupted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChoiceMenu menu("Choose a domain:", {"alpha", "beta", "gamma"});
    EXPECT_EQ(FeedAll(menu, c.keys), c.state);
    EXPECT_EQ(menu.Selected(), c.selected);
  }
}

TEST(ChoiceMenu, ChoiceIsTheTextOfTheChosenLine) {
  ChoiceMenu menu("Choose a domain:", {"alpha", "beta"});
  // Until a line is chosen there is no choice to report, even though one is already marked.
  EXPECT_EQ(menu.Choice(), "");
  FeedAll(menu, "j\r");
  EXPECT_EQ(menu.Choice(), "beta");
  EXPECT_EQ(menu.Answer(), "? Choose a domain: beta");
}

TEST(ChoiceMenu, FrameMarksTheCurrentChoice) {
  ChoiceMenu menu("Choose a domain:", {"alpha", "beta"});
  menu.Feed('j');
  // Width 0 means that lines are not cut.
  EXPECT_EQ(menu.Frame(0), "? Choose a domain:  [arrows or j/k to move, enter to choose]\r\n"
                           "  alpha\r\n"
                           "> beta\r\n");
  EXPECT_EQ(menu.FrameLines(), 3u);
}

TEST(ChoiceMenu, LongListsScrollAndLinesFitTheWidth) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("name" + std::to_string(i));
  ChoiceMenu menu("Pick:", names);
  EXPECT_EQ(menu.FrameLines(), 1 + kChoicePageSize);
  // Eight moves reach name8, and the page has scrolled just far enough to show it as its last row,
  // with name2 first.
  for (int i = 0; i < 8; ++i) menu.Feed('j');
  const std::string frame = menu.Frame(0);
  EXPECT_EQ(frame.find("name1\r\n"), std::string::npos);
  EXPECT_NE(frame.find("  name2\r\n"), std::string::npos);
  EXPECT_NE(frame.find("> name8\r\n"), std::string::npos);
  EXPECT_EQ(frame.find("name9"), std::string::npos);

  ChoiceMenu narrow("Pick:", {"a-very-long-domain-name", "x\x1b[2Jy"});
  // At width 10 each line keeps at most 9 characters, and the escape byte inside a choice is shown
  // as "?" so that it cannot act on the terminal.
  EXPECT_EQ(narrow.Frame(10), "? Pick:  \r\n> a-very-\r\n  x?[2Jy\r\n");
}

// Enter has nothing to take here, so the menu stays open, but ctrl+c must still be a way out.
TEST(ChoiceMenu, AnEmptyListCannotBeChosen) {
  ChoiceMenu menu("Pick:", {});
  EXPECT_EQ(FeedAll(menu, "j\r"), State::Choosing);
  EXPECT_EQ(menu.Feed(0x03), State::Interrupted);
}

}  // namespace
}  // namespace lumo::cmd
