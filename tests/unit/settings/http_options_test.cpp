/*
 * Follows the HTTP command's options from the command line and the environment into
 * httpCommandOptions, and from there into tunnel settings. Parse() runs the real parser on a small
 * command tree, and ScopedEnv supplies variables that act as defaults, so it has to be created
 * before the options are registered. The later tests fill httpCommandOptions by hand and check the
 * conversion alone: how entries are split, masked and validated, and which error is reported
 * first.
 */
#include "cmd/http_options.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumo::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Parsed runs the options through the real command-line parser.
struct Parsed {
  httpCommandOptions opts;
  Args args;
  // Starts at -1 so that an exit code of 0 can only come from Execute.
  int exit = -1;
};

// The result lives on the heap because the options are bound to parsed->opts and the run callback
// keeps a raw pointer to it. Returning the unique_ptr leaves that address unchanged.
std::unique_ptr<Parsed> Parse(std::vector<const char*> argv) {
  auto parsed = std::make_unique<Parsed>();
  Command root("lumo", "root");
  auto http = std::make_unique<Command>("http [port]", "Start an HTTP tunnel");
  addHTTPCommandOptions(*http, parsed->opts);
  // Stands in for the real command: it opens no tunnel and only keeps the arguments left over once
  // the options are taken out, such as the port.
  http->run = [p = parsed.get()](const Args& args) -> core::Status {
    p->args = args;
    return {};
  };
  root.AddCommand(std::move(http));
  // The parser expects the program name first and then the subcommand, so tests pass only what
  // follows "lumo http".
  argv.insert(argv.begin(), {"lumo", "http"});
  parsed->exit = Execute(root, static_cast<int>(argv.size()), argv.data());
  return parsed;
}

// Sets a variable until the end of the enclosing block. Only the pointer to the name is kept for
// the destructor, so the name must outlive the object, as a literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(HTTPCommandOptions, DefaultsWithoutEnvironment) {
  auto p = Parse({"8080"});
  ASSERT_EQ(p->exit, 0);
  EXPECT_EQ(p->args, Args{"8080"});
  EXPECT_EQ(p->opts.tunnelLocation, "ru");
  EXPECT_TRUE(p->opts.inspectEnabled);
  EXPECT_FALSE(p->opts.pprof);
  EXPECT_FALSE(p->opts.fsUI);
  EXPECT_EQ(p->opts.rateLimitValue, 0);
  EXPECT_TRUE(p->opts.keyAuthList.empty());
}

TEST(HTTPCommandOptions, ListsKeepEachOccurrenceWhole) {
  // The comma in "a:b,c" does not split an option's value, since a password may contain one. The
  // list also mixes the --name=value and --name value forms.
  auto p = Parse({"--basic-auth=a:b,c", "--basic-auth", "d:e", "--request-header=X-A: 1", "--inspect=false",
                  "--rate-limit=20", "--pprof", "--fs-ui", "--file-server=.", "--verify-webhook", "GitHub"});
  ASSERT_EQ(p->exit, 0);
  EXPECT_EQ(p->opts.basicAuthList, (std::vector<std::string>{"a:b,c", "d:e"}));
  EXPECT_EQ(p->opts.requestHeader, (std::vector<std::string>{"X-A: 1"}));
  EXPECT_FALSE(p->opts.inspectEnabled);
  EXPECT_EQ(p->opts.rateLimitValue, 20);
  EXPECT_TRUE(p->opts.pprof);
  EXPECT_TRUE(p->opts.fsUI);
  EXPECT_EQ(p->opts.fileServerDir, ".");
  EXPECT_EQ(p->opts.verifyWebhookProvider, "GitHub");
}

TEST(HTTPCommandOptions, EnvironmentGivesDefaultsAndOptionsWin) {
  // A variable can be given only once, so here the comma does separate entries, and the blanks
  // around them are dropped.
  ScopedEnv list("LUMO_CIDR_DENY", " 10.0.0.0/8 , 1.2.3.4/32");
  ScopedEnv inspect("LUMO_INSPECT", "0");
  ScopedEnv limit("LUMO_RATE_LIMIT", "7");
  ScopedEnv location("LUMO_LOCATION", "eu");
  auto p = Parse({});
  ASSERT_EQ(p->exit, 0);
  EXPECT_EQ(p->opts.cidrDenyList, (std::vector<std::string>{"10.0.0.0/8", "1.2.3.4/32"}));
  EXPECT_FALSE(p->opts.inspectEnabled);
  EXPECT_EQ(p->opts.rateLimitValue, 7);
  EXPECT_EQ(p->opts.tunnelLocation, "eu");
  // An option replaces the list from the environment instead of adding to it: the two networks
  // above are gone and one remains.
  auto q = Parse({"--cidr-deny=5.5.5.0/24", "--location=us"});
  EXPECT_EQ(q->opts.cidrDenyList, (std::vector<std::string>{"5.5.5.0/24"}));
  EXPECT_EQ(q->opts.tunnelLocation, "us");
}

TEST(HTTPCommandOptions, HelpNeverShowsCredentialsFromEnvironment) {
  ScopedEnv token("LUMO_TOKEN", "tok-from-env");
  ScopedEnv keys("LUMO_KEY_AUTH", "key-from-env");
  ScopedEnv users("LUMO_BASIC_AUTH", "user:pass-from-env");
  ScopedEnv hook("LUMO_VERIFY_WEBHOOK_SECRET", "secret-from-env");
  ScopedEnv sub("LUMO_SUBDOMAIN", "mysub");
  httpCommandOptions opts;
  Command http("http [port]", "Start an HTTP tunnel");
  addHTTPCommandOptions(http, opts);
  const std::string help = HelpText(http);
  // No command line is parsed in this test, yet the credentials reach the options. The help text
  // must therefore hide values that are really in use.
  EXPECT_EQ(opts.tunnelToken, "tok-from-env");
  EXPECT_EQ(opts.verifyWebhookSecret, "secret-from-env");
  for (const char* secretText : {"tok-from-env", "key-from-env", "pass-from-env", "secret-from-env"}) {
    EXPECT_THAT(help, Not(HasSubstr(secretText)));
  }
  EXPECT_THAT(help, HasSubstr("mysub"));  // an ordinary default still shows
  EXPECT_THAT(help, HasSubstr("Request header (key:value) to override (e.g. host:example.com)"));
  // Both options are accepted by the parser, as an earlier test shows, but are not listed in the
  // help.
  EXPECT_THAT(help, Not(HasSubstr("pprof")));
  EXPECT_THAT(help, Not(HasSubstr("fs-ui")));
}

TEST(TunnelSettingsFromHTTPOptions, NoOptionsGiveEmptySettings) {
  httpCommandOptions opts;
  opts.tunnelLocation = "ru";
  auto s = TunnelSettingsFromHTTPOptions(opts, "https://api.example");
  ASSERT_TRUE(s.has_value());
  // Lists without entries are written as null and plain texts as "", so the two kinds of empty
  // stay distinct in the JSON.
  EXPECT_EQ(core::TunnelSettingsJSON(*s),
            R"({"request_headers":null,"response_headers":null,"basic_auth_users":null,"auth_keys":null,)"
            R"("cidr_allow":null,"cidr_deny":null,"file_server_dir":"","verify_webhook_provider":"",)"
            R"("rate_limit_value":0,"tunnel_address":"https://api.example","tunnel_location":"ru"})");
  EXPECT_FALSE(s->BasicAuthUsersMap.has_value());
}

TEST(TunnelSettingsFromHTTPOptions, ParsesEntriesAsEntered) {
  httpCommandOptions opts;
  // Entries split at the first colon, so "amy:pa:ss" is user amy with password pa:ss, and ":empty"
  // has an empty user name. The user list keeps both zed entries, while in the map the later
  // password wins.
  opts.basicAuthList = {"amy:pa:ss", "zed:one", ":empty", "zed:two"};
  // Keys are stored masked: the one of 16 characters keeps its first and last three, while the one
  // of 4 is hidden entirely, as three from each end would reveal it.
  opts.keyAuthList = {"abcd", "0123456789abcdef"};
  // The text is kept as entered, but the network is reduced to its prefix: /17 keeps only the top
  // bit of the third byte, so 129 becomes 128.
  opts.cidrAllowList = {"192.168.129.23/17"};
  opts.cidrDenyList = {"::1/128"};
  opts.requestHeader = {"x-a: spaced", "X-B:1", "x-a:again"};
  opts.responseHeader = {"Role:admin"};
  // A negative limit becomes 0, the same value as when no limit is given.
  opts.rateLimitValue = -5;
  opts.fileServerDir = "./site";
  opts.verifyWebhookProvider = "GitHub";
  auto s = TunnelSettingsFromHTTPOptions(opts, "");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s->BasicAuthUsers, (std::vector<std::string>{"amy", "zed", "", "zed"}));
  EXPECT_EQ(*s->BasicAuthUsersMap, (std::map<std::string, std::string>{{"amy", "pa:ss"}, {"zed", "two"}, {"", "empty"}}));
  EXPECT_EQ(*s->AuthKeys, (std::vector<std::string>{"<hidden>", "012...def"}));
  EXPECT_EQ(*s->CidrAllow, std::vector<std::string>{"192.168.129.23/17"});
  ASSERT_EQ(s->CidrAllowNets.size(), 1u);
  EXPECT_EQ(s->CidrAllowNets[0].String(), "192.168.128.0/17");
  ASSERT_EQ(s->CidrDenyNets.size(), 1u);
  EXPECT_EQ(*s->RequestHeaders, (std::map<std::string, std::string>{{"x-a", "again"}, {"X-B", "1"}}));
  EXPECT_EQ(*s->ResponseHeaders, (std::map<std::string, std::string>{{"Role", "admin"}}));
  EXPECT_EQ(s->RateLimitValue, 0);
  EXPECT_EQ(s->FileServerDir, "./site");
  EXPECT_EQ(s->VerifyWebhookProvider, "GitHub");

  // Converted again with this entry alone, because "x-a:again" replaced it above. The blank after
  // the colon stays part of the value.
  opts.requestHeader = {"x-a: spaced"};
  EXPECT_EQ(TunnelSettingsFromHTTPOptions(opts, "")->RequestHeaders->at("x-a"), " spaced");
}

TEST(TunnelSettingsFromHTTPOptions, FirstMalformedEntryNamesItself) {
  struct Case {
    const char* name;
    httpCommandOptions opts;
    const char* want;
  };
  // Every case also carries a later bad entry, to show which check comes first.
  std::vector<Case> cases = {
      // Entries are named by their place: their text is usually a mistyped password or token.
      {"basic auth first", {.basicAuthList = {"ok:1", "nocolon"}, .cidrAllowList = {"bad"}},
       "Failed to parse basic-auth entry 2, incorrect format"},
      {"allow before deny", {.cidrAllowList = {"10.0.0.0/8", "10.0.0.1"}, .cidrDenyList = {"bad"}},
       "Failed to parse CIDR 10.0.0.1: invalid CIDR address: 10.0.0.1"},
      {"deny before headers", {.cidrDenyList = {"1.2.3.4/40"}, .requestHeader = {"bad"}},
       "Failed to parse CIDR 1.2.3.4/40: invalid CIDR address: 1.2.3.4/40"},
      {"request before response", {.requestHeader = {"X-Ok:1", "X-Bad"}, .responseHeader = {"bad"}},
       "Failed to parse request header entry 2, incorrect format"},
      // A credential typed with a space for the colon stays out of the message.
      {"response", {.responseHeader = {"Authorization Bearer s3cr3t-t0ken"}},
       "Failed to parse response header entry 1, incorrect format"},
  };
  // Together the cases fix the order of the checks: basic auth, CIDR allow, CIDR deny, request
  // headers, response headers. Entry numbers count from 1, so "nocolon" is entry 2. CIDR errors
  // quote the text instead, as a network is no credential.
  for (const auto& c : cases) {
    auto s = TunnelSettingsFromHTTPOptions(c.opts, "");
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
  }
}

TEST(NewTunnelSettingsFromHTTPOptionsDeathTest, MalformedEntryEndsTheProgram) {
  httpCommandOptions opts;
  opts.basicAuthList = {"user"};
  // The statement runs in a child process, so its exit does not end the test program. The message
  // is matched against what the child wrote to stderr.
  EXPECT_EXIT((void)NewTunnelSettingsFromHTTPOptions(opts, ""), ::testing::ExitedWithCode(1),
              "Failed to parse basic-auth entry 1, incorrect format");
}

}  // namespace
}  // namespace lumo::cmd
