/*
 * Checks where the configuration file path ends up and how the XDG variables turn into candidate
 * folders. Two tests pass ResolveConfigPath explicit home and search values inside a scratch
 * folder, so the caller's environment plays no part; the third sets the variables and reads
 * UserConfigDirs back. The fixture removes both the folder and the variables after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pathext/config_path.h"
#include "pathext/user_dirs.h"

namespace lumo::pathext {
namespace {

namespace fs = std::filesystem;

class ConfigPathTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder; a
    // leftover from an earlier process with the same id is wiped before use.
    root_ = fs::temp_directory_path() / ("lumo-path-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    fs::remove_all(root_);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_DIRS");
  }
  fs::path root_;
};

TEST_F(ConfigPathTest, CreatesOwnerOnlyFolderInConfigHome) {
  const auto path = ResolveConfigPath({.home = (root_ / "home/cfg").string(), .search = {"/etc/xdg"}});
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  EXPECT_EQ(*path, (root_ / "home/cfg/lumo/lumo.yml").string());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "home/cfg/lumo").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Resolving creates the folder but not the file inside it.
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(ConfigPathTest, FallsBackToSearchListAndReportsEveryCandidate) {
  // A regular file where the config home should be makes it impossible to use.
  std::ofstream(root_ / "blocked") << "x";
  fs::create_directories(root_ / "sys/lumo");
  auto path = ResolveConfigPath({.home = (root_ / "blocked").string(), .search = {(root_ / "sys").string()}});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, (root_ / "sys/lumo/lumo.yml").string());

  // Both candidates now run through the regular file, so neither folder can be made; the error
  // lists them in the order tried, home first.
  path = ResolveConfigPath({.home = (root_ / "blocked").string(), .search = {(root_ / "blocked/x").string()}});
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Text(), "could not create any of the following paths: " + (root_ / "blocked/lumo").string() +
                                     ", " + (root_ / "blocked/x/lumo").string());
}

TEST_F(ConfigPathTest, EnvironmentRules) {
  setenv("XDG_CONFIG_HOME", "relative/path", 1);
  setenv("XDG_CONFIG_DIRS", "/a:relative:/b:/a", 1);
  const ConfigDirs dirs = UserConfigDirs();
  EXPECT_NE(dirs.home, "relative/path");
  EXPECT_TRUE(dirs.home.ends_with("/.config"));
  // The relative entry and the second "/a" are dropped, and the order of the rest is kept.
  EXPECT_EQ(dirs.search, (std::vector<std::string>{"/a", "/b"}));

  setenv("XDG_CONFIG_HOME", "/abs/home", 1);
  unsetenv("XDG_CONFIG_DIRS");
  EXPECT_EQ(UserConfigDirs().home, "/abs/home");
  EXPECT_EQ(UserConfigDirs().search, std::vector<std::string>{"/etc/xdg"});
}

}  // namespace
}  // namespace lumo::pathext
