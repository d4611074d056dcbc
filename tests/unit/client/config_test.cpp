#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/config.h"

namespace lumo::client {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumo-config-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(ConfigCodec, WrittenFormHasAllKeysInOrder) {
  EXPECT_EQ(EncodeConfig({.Version = "1", .Token = "abc123", .ApiKey = ""}),
            "version: \"1\"\ntoken: abc123\napiKey: \"\"\n");
}

TEST(ConfigCodec, ValuesThatNeedQuotingRoundTrip) {
  const std::string values[] = {
      "tok:en",        "has #hash",    "say \"hi\"",     "it's",      " leading",  "trailing ",
      "Привет мир",    "yes",          "No",             "null",      "~",         "1",
      "0x1F",          "1e3",          ".5",             "true",      "off",       "- dash",
      "a\\b",          "tab\there",    "new\nline",      "[list]",    "{map}",     "*alias",
      "&anchor",       "!tag",         "%directive",     "@at",       "`tick",     "key: value",
  };
  for (const auto& value : values) {
    const Config config{.Version = "1", .Token = value, .ApiKey = value};
    const auto decoded = ParseConfig(EncodeConfig(config));
    ASSERT_TRUE(decoded.has_value()) << value << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, config) << "value " << value << " encoded as " << EncodeConfig(config);
  }
}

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
      {"unknown keys ignored", "other: x\nTOKEN: y\napiKey: k\n", {.ApiKey = "k"}},
      {"null value", "token:\napiKey: ~\n", {}},
      {"number and bool as text", "token: 12\napiKey: true\n", {.Token = "12", .ApiKey = "true"}},
  };
  for (const auto& c : cases) {
    const auto got = ParseConfig(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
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
  };
  for (const auto& c : cases) {
    const auto got = ParseConfig(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
  }
}

TEST_F(ConfigFileTest, MissingFileIsEmptyConfig) {
  const auto config = LoadConfigFromFile((dir_ / "nope.yml").string());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, Config{});
}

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
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(ConfigFileTest, SaveIntoUnwritablePlaceFailsAndKeepsOldFile) {
  std::ofstream(dir_ / "file") << "x";
  Config config{.Token = "t"};
  const auto status = SaveConfigToFile((dir_ / "file/lumo.yml").string(), config);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Text().starts_with("open " + (dir_ / "file/lumo.yml").string() + ": ")) << status.error().Text();
  EXPECT_EQ(ReadFile(dir_ / "file"), "x");
}

}  // namespace
}  // namespace lumo::client
