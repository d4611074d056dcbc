/*
 * Runs a small command tree through Execute as a command line would and checks which values and
 * arguments arrive, along with the help and completion text made from the same tree. Options take
 * their defaults from the environment while the tree is built, so a test has to set its variables
 * before it constructs a Fixture and can unset them straight afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/command.h"
#include "cmd/completion_script.h"

namespace lumo::cmd {
namespace {

using testing::HasSubstr;
using testing::Not;

// A small tree with one option of every kind, built the way the program builds its own.
struct Fixture {
  // The options are bound to these fields: a field's initial value is the default when the
  // environment gives none, as "info" is for level, and a parsed value ends up here.
  bool verbose = false;
  bool hiddenSwitch = false;
  std::string token;
  std::string level = "info";
  std::int64_t rate = 0;
  std::vector<std::string> headers;
  Args ranWith;
  bool ran = false;
  std::unique_ptr<Command> root;

  Fixture() {
    root = std::make_unique<Command>("app", "Test app");
    // Being persistent, this root option is also accepted after "serve" and is listed there under
    // the global flags.
    root->AddString("level", level, "Level", {.env = "APP_TEST_LEVEL", .persistent = true});
    auto serve = std::make_unique<Command>("serve [port] [flags]", "Serve things");
    serve->aliases = {"s"};
    serve->AddBool("verbose", verbose, "Talk more", {.shorthand = 'v'});
    serve->AddString("token", token, "Secret token", {.env = "APP_TEST_TOKEN", .credential = true});
    serve->AddInt("rate", rate, "Rate", {.env = "APP_TEST_RATE"});
    serve->AddStringList("header", headers, "Header", {.env = "APP_TEST_HEADERS"});
    serve->AddBool("secret-switch", hiddenSwitch, "Hidden", {.hidden = true});
    // The action captures this, so a Fixture must stay where it was constructed.
    serve->run = [this](const Args& args) -> core::Status {
      ran = true;
      ranWith = args;
      return {};
    };
    root->AddCommand(std::move(serve));
    // FindChild gives a const pointer, but the command itself was created non-const, so casting
    // that away to add the option is well defined.
    for (Command* c : {root.get(), const_cast<Command*>(root->FindChild("serve"))}) c->AddHelpOption("Help for " + c->Name());
  }

  int Run(std::vector<const char*> argv) {
    // Execute expects the program's name in front, as main receives it.
    argv.insert(argv.begin(), "app");
    return Execute(*root, static_cast<int>(argv.size()), argv.data());
  }
};

TEST(Execute, OptionFormsAndPositionalsInAnyOrder) {
  Fixture f;
  // "s" is the alias of serve. Words that are neither options nor option values stay positional in
  // their order, here "8080" and "extra", and the repeated header option appends.
  ASSERT_EQ(f.Run({"s", "8080", "--header", "A: 1", "-v", "--header=B: 2", "--rate=5", "--level", "debug", "extra"}), 0);
  EXPECT_TRUE(f.ran);
  EXPECT_EQ(f.ranWith, (Args{"8080", "extra"}));
  EXPECT_EQ(f.headers, (std::vector<std::string>{"A: 1", "B: 2"}));
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(f.rate, 5);
  EXPECT_EQ(f.level, "debug");
}

TEST(Execute, BooleanTakesExplicitValues) {
  Fixture f;
  // The last value given wins.
  ASSERT_EQ(f.Run({"serve", "--verbose=true", "--verbose=false"}), 0);
  EXPECT_FALSE(f.verbose);
}

TEST(Execute, EnvironmentGivesDefaultsReadWhenDefined) {
  setenv("APP_TEST_HEADERS", "X: 1, Y: 2", 1);
  setenv("APP_TEST_RATE", "7", 1);
  // A variable that is set but empty still counts: level becomes "" rather than keeping "info".
  setenv("APP_TEST_LEVEL", "", 1);
  Fixture f;
  unsetenv("APP_TEST_HEADERS");
  unsetenv("APP_TEST_RATE");
  unsetenv("APP_TEST_LEVEL");
  // The list is split at the comma, and the space after it is dropped.
  EXPECT_EQ(f.headers, (std::vector<std::string>{"X: 1", "Y: 2"}));
  EXPECT_EQ(f.rate, 7);
  EXPECT_EQ(f.level, "");
  // Given entries replace the default list rather than adding to it.
  ASSERT_EQ(f.Run({"serve", "--header", "Z: 3"}), 0);
  EXPECT_EQ(f.headers, std::vector<std::string>{"Z: 3"});
}

TEST(HelpText, ShowsDefaultsButNeverACredentialsOrHiddenOption) {
  setenv("APP_TEST_TOKEN", "s3cret-value", 1);
  setenv("APP_TEST_RATE", "7", 1);
  Fixture f;
  unsetenv("APP_TEST_TOKEN");
  unsetenv("APP_TEST_RATE");
  // Shows that the secret really was loaded; otherwise its absence from the help would prove
  // nothing.
  EXPECT_EQ(f.token, "s3cret-value");
  const std::string help = HelpText(*f.root->FindChild("serve"));
  EXPECT_THAT(help, Not(HasSubstr("s3cret-value")));
  EXPECT_THAT(help, Not(HasSubstr("secret-switch")));
  EXPECT_THAT(help, HasSubstr("--rate int"));
  EXPECT_THAT(help, HasSubstr("(default 7)"));
  EXPECT_THAT(help, HasSubstr("Aliases:\n  serve, s\n"));
  EXPECT_THAT(help, HasSubstr("Global Flags:\n      --level string   Level (default \"info\")\n"));
  EXPECT_THAT(help, HasSubstr("app serve [port] [flags]"));
  EXPECT_THAT(BashCompletion(*f.root), Not(HasSubstr("secret-switch")));
  EXPECT_THAT(ZshCompletion(*f.root), HasSubstr("'--verbose:Talk more'"));
}

// A value that does not parse stops the command before its action runs, with exit code 1 and the
// message on stderr.
TEST(Execute, BadValueIsAnError) {
  Fixture f;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.Run({"serve", "--rate", "many"}), 1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Error: "));
  EXPECT_FALSE(f.ran);
}

}  // namespace
}  // namespace lumo::cmd
