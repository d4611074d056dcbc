/*
 * Runs the configuration codec in memory, then the load and save functions built around the same
 * format in a scratch folder. Failures come in two grades: text that is not valid YAML, or whose
 * top level or credentials have the wrong shape, fails the whole parse, while a mistake under the
 * tunnels key is collected in TunnelMistakes and the rest of the configuration still reads.
 * Unknown keys travel as text in Others, so a parse, an edit and an encode have to give them back
 * with the same content and types.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "client/config.h"

namespace lumo::client {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string here, not an error, so a comparison with
// expected text also fails when the file is missing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test that touches the disk an empty folder of its own. The process id in the name
// keeps test programs running at the same time apart, while tests within one program reuse the
// name one after another.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumo-config-" + std::to_string(::getpid()));
    // Clears what an aborted run with the same process id may have left behind. A folder that does
    // not exist is no error for remove_all.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// An empty value is still written as a key, and the version is quoted because a bare 1 is a number
// to a YAML reader. The exact text is compared, so a change of key order or quoting style shows up
// here.
TEST(ConfigCodec, WrittenFormHasAllKeysInOrder) {
  EXPECT_EQ(EncodeConfig({.Version = "1", .Token = "abc123", .ApiKey = ""}),
            "version: \"1\"\ntoken: abc123\napiKey: \"\"\n");
}

// Written bare, these values would be read as something else or break the syntax. A token of "~",
// for instance, would come back empty, because the parser takes a YAML null as no text, and "
// leading" would lose its space.
TEST(ConfigCodec, ValuesThatNeedQuotingRoundTrip) {
  const std::string values[] = {
      "tok:en",        "has #hash",    "say \"hi\"",     "it's",      " leading",  "trailing ",
      "Привет мир",    "yes",          "No",             "null",      "~",         "1",
      "0x1F",          "1e3",          ".5",             "true",      "off",       "- dash",
      "a\\b",          "tab\there",    "new\nline",      "[list]",    "{map}",     "*alias",
      "&anchor",       "!tag",         "%directive",     "@at",       "`tick",     "key: value",
  };
  for (const auto& value : values) {
    // The value goes into two neighbouring keys, so a badly quoted token that swallows the
    // following line also spoils the comparison.
    const Config config{.Version = "1", .Token = value, .ApiKey = value};
    const auto decoded = ParseConfig(EncodeConfig(config));
    ASSERT_TRUE(decoded.has_value()) << value << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, config) << "value " << value << " encoded as " << EncodeConfig(config);
  }
}

// Missing keys, nulls and an empty document all end as empty fields. Scalars are taken as their
// source text, so 12 and true become "12" and "true". Key names are case sensitive: TOKEN does not
// set Token but lands in Others, in file order and without a final line break.
TEST(ConfigCodec, ReadFormIsLenient) {
  const struct {
    const char* name;
    const char* text;
    Config want;
  } cases[] = {
      {"empty file", "", {}},
      {"explicit null", "~\n", {}},
      {"null word", "null", {}},
      {"only token", "token: t\n", {.Token = "t"}},
      {"unquoted version", "version: 1\ntoken: t\n", {.Version = "1", .Token = "t"}},
      {"unknown keys kept aside", "other: x\nTOKEN: y\napiKey: k\n",
       {.ApiKey = "k", .Others = "other: x\nTOKEN: y"}},
      {"null value", "token:\napiKey: ~\n", {}},
      {"number and bool as text", "token: 12\napiKey: true\n", {.Token = "12", .ApiKey = "true"}},
  };
  for (const auto& c : cases) {
    const auto got = ParseConfig(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    // Compares the whole Config, so a field the case does not mention must have kept its default.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ConfigCodec, ShapeAndSyntaxErrorsCarryTheParsersText) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"- a\n- b\n", "yaml: line 1: cannot read a list as the configuration mapping"},
      {"just text\n", "yaml: line 1: cannot read a text as the configuration mapping"},
      {"token:\n  nested: x\n", "yaml: line 2: cannot read a mapping as text for key \"token\""},
      {"apiKey: [a]\n", "yaml: line 1: cannot read a list as text for key \"apiKey\""},
      {"token: [unclosed\n", "yaml: line "},
      {"a: b: c\n", "yaml: line 1: "},
      // A save would write U+FFFD for these bytes and so change the key it keeps.
      {"token: t\nkey\xff: x\n", "yaml: line 2: the file is not valid UTF-8"},
      {"token: \"\xc3\"\n", "yaml: line 1: the file is not valid UTF-8"},
      {"token: t\nother: \"a\x1f\"\n", "yaml: line 2: the control character U+001F is not allowed"},
  };
  for (const auto& c : cases) {
    const auto got = ParseConfig(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // Only the start is compared, because the rest of a syntax error is the YAML library's own
    // wording. For the unclosed list even the line number is left open.
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
  // The explicit length of 12 keeps the NUL inside the string. Built from the literal alone, the
  // text would end after the 1 and test an unclosed quote instead.
  const auto nul = ParseConfig(std::string("token: \"1\0\"\n", 12));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Text(), "yaml: line 1: the control character U+0000 is not allowed");
}

// Found by the fuzzer: keys a save keeps must read back as they were read.
TEST(ConfigCodec, KeptKeysReadBackAsTheyWereRead) {
  // Sixty levels stay within the limit of 64, so this value must survive a save. The other two
  // inputs use lone carriage returns, which YAML counts as line breaks, around a tag without a
  // value and a brace inside plain text.
  const std::string nested = "deep: " + std::string(60, '[') + std::string(60, ']') + "\n";
  for (const std::string text : {std::string("a: !xv \r\r"), std::string("db: ver{sion:\r\r\rpr\r"), nested}) {
    const auto first = ParseConfig(text);
    ASSERT_TRUE(first.has_value()) << first.error().Text();
    const auto again = ParseConfig(EncodeConfig(*first));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->Others, first->Others) << text;
  }
  // Seventy levels exceed the limit. This fails the whole parse although the key is an unknown
  // one, and the message carries no line number.
  const auto tooDeep = ParseConfig("deep: " + std::string(70, '[') + std::string(70, ']') + "\n");
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().Text(), "yaml: values nested more than 64 deep");
}

// Block and flow mappings must read alike. A port such as 8080 stays text, a single cidr-allow
// value becomes a list of one, and rate-limit and inspect are converted to a number and a boolean.
TEST(ConfigTunnels, EntriesAreReadInTheFilesOrderWithListsAndScalars) {
  const auto got = ParseConfig(
      "token: t\n"
      "tunnels:\n"
      "  web:\n"
      "    proto: http\n"
      "    addr: 8080\n"
      "    subdomain: shop\n"
      "    basic-auth: [\"ann:pw\", \"bob:pw2\"]\n"
      "    cidr-allow: 10.0.0.0/8\n"
      "    rate-limit: 20\n"
      "    inspect: false\n"
      "    location: eu\n"
      "  db:\n"
      "    proto: tcp\n"
      "    addr: localhost:5432\n"
      "  site: {proto: http, file-server: ./public, request-header: ['host:a.test']}\n");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(got->TunnelMistakes.empty()) << got->TunnelMistakes.front().String();
  ASSERT_EQ(got->Tunnels.size(), 3u);
  EXPECT_EQ(got->Tunnels[0], (TunnelEntry{.Name = "web",
                                          .Proto = "http",
                                          .Addr = "8080",
                                          .Subdomain = "shop",
                                          .Location = "eu",
                                          .BasicAuth = {"ann:pw", "bob:pw2"},
                                          .CidrAllow = {"10.0.0.0/8"},
                                          .RateLimit = 20,
                                          .Inspect = false}));
  EXPECT_EQ(got->Tunnels[1], (TunnelEntry{.Name = "db", .Proto = "tcp", .Addr = "localhost:5432"}));
  EXPECT_EQ(got->Tunnels[2],
            (TunnelEntry{.Name = "site", .Proto = "http", .FileServer = "./public", .RequestHeader = {"host:a.test"}}));
}

// The parse succeeds in each of these cases and the mistakes come back beside the credentials, in
// file order. A bad or missing proto ends the checks on that tunnel: the empty entry c reports
// proto but not the missing addr. Likewise an addr of the wrong shape is not reported as missing
// too. List entries are counted from 1.
TEST(ConfigTunnels, ShapeMistakesNameTunnelAndKeyAndLeaveTheCredentialsReadable) {
  const struct {
    const char* name;
    const char* tunnels;
    std::vector<std::string> want;
  } cases[] = {
      {"not a map", "tunnels: [a, b]\n", {"tunnels: must be a mapping of tunnel names to tunnels, not a list"}},
      {"entry is text", "tunnels:\n  web: 8080\n", {"tunnel web: must be a mapping of keys (proto, addr, ...), not text"}},
      {"bad name", "tunnels:\n  \"a b\": {proto: tcp, addr: 1}\n",
       {"tunnel a b: a name holds 1 to 64 letters, digits, '-', '_' or '.', and starts with a letter, digit or '_'"}},
      {"missing proto", "tunnels:\n  web: {addr: 80}\n", {"tunnel web: proto: missing: http or tcp"}},
      {"unknown proto", "tunnels:\n  web: {proto: udp, addr: 80}\n", {"tunnel web: proto: must be http or tcp, not \"udp\""}},
      {"typo in a key", "tunnels:\n  web: {proto: http, addr: 80, subdomian: x}\n",
       {"tunnel web: \"subdomian\": unknown key"}},
      {"list where text belongs", "tunnels:\n  web: {proto: http, addr: [80]}\n",
       {"tunnel web: addr: must be text, not a list"}},
      {"rate not a number", "tunnels:\n  web: {proto: http, addr: 80, rate-limit: fast}\n",
       {"tunnel web: rate-limit: must be a whole number, not \"fast\""}},
      {"inspect not a boolean", "tunnels:\n  web: {proto: http, addr: 80, inspect: maybe}\n",
       {"tunnel web: inspect: must be true or false, not \"maybe\""}},
      {"nested list entry", "tunnels:\n  web: {proto: http, addr: 80, cidr-deny: [10.0.0.0/8, [x]]}\n",
       {"tunnel web: cidr-deny: entry 2 must be text, not a list"}},
      {"http keys on tcp", "tunnels:\n  db: {proto: tcp, addr: 5432, subdomain: x, basic-auth: 'a:b'}\n",
       {"tunnel db: subdomain: applies to http tunnels only", "tunnel db: basic-auth: applies to http tunnels only"}},
      {"tcp without addr", "tunnels:\n  db: {proto: tcp}\n", {"tunnel db: addr: missing: the port or host:port to publish"}},
      {"http with neither", "tunnels:\n  web: {proto: http}\n",
       {"tunnel web: addr: missing: the port or host:port to publish, or file-server with a folder"}},
      {"http with both", "tunnels:\n  web: {proto: http, addr: 80, file-server: .}\n",
       {"tunnel web: file-server: addr and file-server exclude each other"}},
      {"two mistakes, one good tunnel", "tunnels:\n  a: {proto: ftp, addr: 1}\n  b: {proto: tcp, addr: 2}\n  c: {}\n",
       {"tunnel a: proto: must be http or tcp, not \"ftp\"", "tunnel c: proto: missing: http or tcp"}},
  };
  for (const auto& c : cases) {
    const auto got = ParseConfig(std::string("token: t\n") + c.tunnels);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Token, "t") << c.name;
    // The full list is compared, so a surplus, missing or reordered mistake fails the case as well
    // as a changed wording.
    std::vector<std::string> mistakes;
    for (const auto& m : got->TunnelMistakes) mistakes.push_back(m.String());
    EXPECT_EQ(mistakes, c.want) << c.name;
  }
}

// Other mistakes quote the bad value, as with "udp" or "fast", but a mistake ends up on screen or
// in a log, so keys that hold credentials must report the wrong shape alone.
TEST(ConfigTunnels, SecretValuesNeverReachAMistake) {
  const auto got = ParseConfig(
      "tunnels:\n"
      "  web:\n"
      "    proto: http\n"
      "    addr: 80\n"
      "    basic-auth: [{user: hunter2}]\n"
      "    verify-webhook-secret: [s3cr3t-value]\n"
      "    key-auth: {k: hunter3}\n");
  ASSERT_TRUE(got.has_value());
  // Checked before the loop, which would pass without testing anything if no mistakes were found.
  ASSERT_EQ(got->TunnelMistakes.size(), 3u);
  for (const auto& m : got->TunnelMistakes) {
    EXPECT_EQ(m.String().find("hunter"), std::string::npos) << m.String();
    EXPECT_EQ(m.String().find("s3cr3t"), std::string::npos) << m.String();
  }
}

TEST(ConfigTunnels, TooManyTunnelsOrEntriesAreRefusedNotRead) {
  std::string many = "tunnels:\n";
  // The <= writes one tunnel more than allowed: t0 to t100 make 101. None of them is kept, not
  // even the first 100.
  for (std::size_t i = 0; i <= kMaxTunnels; ++i) many += "  t" + std::to_string(i) + ": {proto: tcp, addr: 1}\n";
  auto got = ParseConfig(many);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Tunnels.empty());
  ASSERT_EQ(got->TunnelMistakes.size(), 1u);
  EXPECT_EQ(got->TunnelMistakes[0].String(), "tunnels: more than 100 tunnels");

  // One alias repeats a long list under every tunnel.
  std::string list = "[";
  for (std::size_t i = 0; i <= kMaxTunnelListEntries; ++i) list += "10.0.0.0/8,";
  // Replaces the last comma with the closing bracket, which leaves 1001 entries for a limit of
  // 1000.
  list.back() = ']';
  got = ParseConfig("x: &l " + list + "\ntunnels:\n  a: {proto: http, addr: 1, cidr-allow: *l}\n");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->TunnelMistakes.size(), 1u);
  EXPECT_EQ(got->TunnelMistakes[0].String(), "tunnel a: cidr-allow: more than 1000 entries");
}

// Edits one known key and saves. The unknown keys and the tunnels must come through with the same
// meaning, though not necessarily the same layout.
TEST(ConfigTunnels, SaveKeepsTunnelsAndUnknownKeysWithTheirTypes) {
  const std::string file =
      "# a comment\n"
      "apiKey: old\n"
      "tunnels:\n"
      "  web: {proto: http, addr: \"8080\", inspect: false, basic-auth: [\"a:b\"]}\n"
      "flag: \"yes\"\n"
      "octal: '0123'\n"
      "real: yes\n"
      "tagged: !!str 12\n"
      "nested: {list: [1, \"2\", ~], deep: {k: v}}\n"
      "token: old-token\n";
  auto config = ParseConfig(file);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  config->Token = "new-token";
  const std::string saved = EncodeConfig(*config);
  // The three known keys move to the top in fixed order, although token came last in the file, and
  // the absent version is written as an empty string.
  EXPECT_TRUE(saved.starts_with("version: \"\"\ntoken: new-token\napiKey: old\n")) << saved;

  // Read back with yaml-cpp directly: each value keeps its type as a YAML reader resolves it.
  const YAML::Node before = YAML::Load(file);
  const YAML::Node after = YAML::Load(saved);
  EXPECT_EQ(after["token"].Scalar(), "new-token");
  // Tags are compared because the text alone would hide a lost quote: "yes" written bare still has
  // the scalar yes, but yaml-cpp would tag it "?" for plain instead of "!" for quoted.
  for (const char* key : {"flag", "octal", "tagged"}) {
    EXPECT_EQ(after[key].Tag(), before[key].Tag()) << key << " in\n" << saved;
    EXPECT_EQ(after[key].Scalar(), before[key].Scalar()) << key;
  }
  // The opposite case: a yes that was plain must not gain quotes, or readers that take it as a
  // boolean would now see text.
  EXPECT_EQ(after["real"].Tag(), "?");
  EXPECT_EQ(after["nested"]["list"][1].Tag(), "!");
  EXPECT_TRUE(after["nested"]["list"][2].IsNull());
  EXPECT_EQ(after["nested"]["deep"]["k"].Scalar(), "v");
  const auto reread = ParseConfig(saved);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->Tunnels, config->Tunnels);
  EXPECT_EQ(reread->Others, config->Others);
}

// A first run without a file is a normal state, so it yields the defaults and no error.
TEST_F(ConfigFileTest, MissingFileIsEmptyConfig) {
  const auto config = LoadConfigFromFile((dir_ / "nope.yml").string());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, Config{});
}

// Unlike a missing file, this must not pass for an empty configuration. On Linux a folder can be
// opened for reading and fails only at the read, hence the "read" prefix.
TEST_F(ConfigFileTest, FolderInPlaceOfFileIsAReadError) {
  fs::create_directories(dir_ / "lumo.yml");
  const auto config = LoadConfigFromFile((dir_ / "lumo.yml").string());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), "read " + (dir_ / "lumo.yml").string() + ": is a directory");
}

TEST_F(ConfigFileTest, SaveCreatesFoldersAndOwnerOnlyFileAtomically) {
  const fs::path path = dir_ / "a/b/lumo.yml";
  Config config{.Token = "t", .ApiKey = "k"};
  ASSERT_TRUE(SaveConfigToFile(path.string(), config).has_value());
  // Saving fills in the version in the caller's object too, which is why config is not const.
  EXPECT_EQ(config.Version, "1");
  EXPECT_EQ(ReadFile(path), "version: \"1\"\ntoken: t\napiKey: k\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing readable file becomes owner-only too, and no temporary file is left.
  fs::permissions(path, fs::perms(0644));
  config.Token = "t2";
  ASSERT_TRUE(SaveConfigToFile(path.string(), config).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts the folder's entries after two saves: only lumo.yml itself may remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(ConfigFileTest, SaveIntoUnwritablePlaceFailsAndKeepsOldFile) {
  // A regular file where a folder is needed makes the save fail even for root, whom missing write
  // permission would not stop. The temporary stream closes at the end of the statement, so the "x"
  // is on disk before the save runs.
  std::ofstream(dir_ / "file") << "x";
  Config config{.Token = "t"};
  const auto status = SaveConfigToFile((dir_ / "file/lumo.yml").string(), config);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Text().starts_with("open " + (dir_ / "file/lumo.yml").string() + ": ")) << status.error().Text();
  EXPECT_EQ(ReadFile(dir_ / "file"), "x");
}

}  // namespace
}  // namespace lumo::client
