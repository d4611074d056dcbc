// The program's own command tree: which command a command line names, what reaches it as
// arguments, and what its help shows. The tree's actions are swapped for recorders, so nothing
// here starts a tunnel or touches a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "cmd/commands.h"

namespace lumo::cmd {
namespace {

using testing::HasSubstr;
using testing::Not;

struct RealTree {
  Settings settings;
  std::unique_ptr<Command> root = rootCommand(settings);
  std::string ranPath;
  Args ranWith;

  RealTree() {
    walkCommands(*root, [this](Command& c) {
      if (!c.run) return;
      // The real action keeps the command's option record alive, so it stays held here.
      c.run = [this, &c, real = std::move(c.run)](const Args& args) -> core::Status {
        ranPath = c.Path();
        ranWith = args;
        return {};
      };
    });
  }

  int Run(std::vector<std::string> words) {
    words.insert(words.begin(), "lumo");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    return Execute(*root, static_cast<int>(argv.size()), argv.data());
  }

  // Leaves and groups with their paths below the root, and every word that names a command.
  std::vector<const Command*> Commands() const {
    std::vector<const Command*> out;
    std::function<void(const Command&)> visit = [&](const Command& c) {
      for (const auto& child : c.Children()) {
        out.push_back(child.get());
        visit(*child);
      }
    };
    visit(*root);
    return out;
  }
  std::vector<std::string> CommandWords() const {
    std::vector<std::string> words;
    for (const Command* c : Commands()) {
      words.push_back(c->Name());
      words.insert(words.end(), c->aliases.begin(), c->aliases.end());
    }
    return words;
  }
};

std::vector<std::string> PathWords(const Command& c) {
  std::vector<std::string> words;
  for (const Command* p = &c; p->Parent() != nullptr; p = p->Parent()) words.insert(words.begin(), p->Name());
  return words;
}

TEST(SplitCommandLine, OnlyWordsBeforeTheFirstArgumentChooseTheCommand) {
  RealTree t;
  ASSERT_EQ(t.Run({"version"}), 0);  // adds the help command
  struct Case {
    Args words;
    std::string path;
    Args rest;
  };
  const std::vector<Case> cases = {
      {{"domain", "list", "clear"}, "lumo domain list", {"clear"}},
      {{"config", "save-token", "check"}, "lumo config save-token", {"check"}},
      {{"help", "domain", "clear"}, "lumo help", {"domain", "clear"}},
      {{"domain", "del", "list"}, "lumo domain delete", {"list"}},
      {{"--log-level", "debug", "config", "check"}, "lumo config check", {"--log-level", "debug"}},
      {{"--log-level=", "config", "check"}, "lumo config check", {"--log-level="}},
      {{"--config", "check", "config", "check"}, "lumo config check", {"--config", "check"}},
      {{"domain", "--api-key", "list", "delete", "list"}, "lumo domain delete", {"--api-key", "list", "list"}},
      {{"config", "bogus", "check"}, "lumo config", {"bogus", "check"}},
      {{"--", "tcp"}, "lumo", {"--", "tcp"}},
      {{"--no-colors", "tcp", "--token", "http", "http"}, "lumo tcp", {"--no-colors", "--token", "http", "http"}},
      {{"--log-level", "--no-colors", "version"}, "lumo version", {"--log-level", "--no-colors"}},
  };
  for (const auto& c : cases) {
    const CommandLine line = SplitCommandLine(*t.root, c.words);
    EXPECT_EQ(line.command->Path(), c.path) << testing::PrintToString(c.words);
    EXPECT_EQ(line.rest, c.rest) << testing::PrintToString(c.words);
  }
}

TEST(Execute, EveryCommandTakesEveryCommandWordAsItsArgument) {
  RealTree t;
  for (const Command* c : t.Commands()) {
    if (!c->run) continue;
    for (const auto& word : t.CommandWords()) {
      auto words = PathWords(*c);
      words.push_back(word);
      testing::internal::CaptureStdout();
      const int rc = t.Run(words);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(rc, 0) << c->Path() << " " << word;
      EXPECT_EQ(t.ranPath, c->Path()) << word;
      EXPECT_EQ(t.ranWith, Args{word}) << c->Path();
      EXPECT_EQ(out, "") << c->Path() << " " << word;
    }
  }
}

TEST(Execute, AnEmptyValueAfterEqualsNeverTakesTheNextWord) {
  RealTree t;
  int tried = 0;
  for (const Command* c : t.Commands()) {
    if (!c->run) continue;
    std::vector<const OptionInfo*> options;
    for (const auto& o : c->Options()) options.push_back(&o);
    for (const OptionInfo* o : c->InheritedOptions()) options.push_back(o);
    for (const OptionInfo* o : options) {
      if (!o->takesValue()) continue;
      // Right behind the command's name, and for an inherited option also before it.
      for (const bool before : {false, true}) {
        if (before && !o->persistent) continue;
        auto words = PathWords(*c);
        words.insert(before ? words.begin() : words.end(), "--" + o->name + "=");
        words.push_back("next-word");
        t.ranPath.clear();
        ASSERT_EQ(t.Run(words), 0) << testing::PrintToString(words);
        EXPECT_EQ(t.ranPath, c->Path()) << testing::PrintToString(words);
        EXPECT_EQ(t.ranWith, Args{"next-word"}) << testing::PrintToString(words);
        ++tried;
      }
    }
  }
  EXPECT_GE(tried, 40);
  // The value is the empty one, as with a separate empty word, also for settings with a default.
  ASSERT_EQ(t.Run({"--log-level=", "--log-format=", "config", "check"}), 0);
  EXPECT_EQ(t.settings.logLevel, "");
  EXPECT_EQ(t.settings.logFormat, "");
}

TEST(Execute, HelpForAPathPrintsThatHelpAndRunsNothing) {
  RealTree t;
  ASSERT_EQ(t.Run({"version"}), 0);  // the first run adds the help command, which stays real
  for (const Command* c : t.Commands()) {
    for (const Args& extra : {Args{}, Args{"clear"}}) {
      if (!extra.empty() && c->FindChild(extra.front()) != nullptr) continue;  // another path
      auto words = PathWords(*c);
      const std::string path = fmt::format("{}", fmt::join(words, " "));
      words.insert(words.end(), extra.begin(), extra.end());
      words.insert(words.begin(), "help");
      // A command's arguments are no part of its path; a group has none.
      const std::string expected =
          (!extra.empty() && !c->run ? "Unknown help topic [`" + path + " clear`]\n" : "") + HelpText(*c);
      t.ranPath.clear();
      testing::internal::CaptureStdout();
      const int rc = t.Run(words);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << testing::PrintToString(words);
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(t.ranPath, "") << testing::PrintToString(words);
    }
  }
}

TEST(HelpText, NeverShowsACredentialOrAHeaderTakenFromTheEnvironment) {
  const std::vector<std::pair<const char*, const char*>> secrets = {
      {"LUMO_TOKEN", "tok-5ecret"},          {"LUMO_API_KEY", "key-5ecret"},
      {"LUMO_BASIC_AUTH", "user:pw-5ecret"}, {"LUMO_KEY_AUTH", "xkey-5ecret"},
      {"LUMO_VERIFY_WEBHOOK_SECRET", "hook-5ecret"},
      {"LUMO_REQUEST_HEADER", "Authorization:Bearer req-5ecret"},
      {"LUMO_RESPONSE_HEADER", "Set-Cookie:sid=resp-5ecret"},
  };
  for (const auto& [name, value] : secrets) setenv(name, value, 1);
  setenv("LUMO_SUBDOMAIN", "shown-default", 1);
  RealTree t;
  for (const auto& [name, value] : secrets) unsetenv(name);
  unsetenv("LUMO_SUBDOMAIN");
  bool sawPlainDefault = false;
  for (const Command* c : t.Commands()) {
    const std::string help = HelpText(*c);
    EXPECT_THAT(help, Not(HasSubstr("5ecret"))) << c->Path();
    sawPlainDefault |= help.find("(default \"shown-default\")") != std::string::npos;
  }
  // Other defaults from the environment are still shown.
  EXPECT_TRUE(sawPlainDefault);
}

}  // namespace
}  // namespace lumo::cmd
