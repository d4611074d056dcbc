/*
 * Checks trust on first use: the first key a host and port show is recorded, and later calls must
 * match it in both type and bytes. The fixture's tests compare the file's exact text, since it
 * shares its line format with other tools. The last test takes the file away and expects the same
 * decisions from memory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/known_hosts.h"

namespace lumo::client {
namespace {

namespace fs = std::filesystem;

// SetUp only clears the scratch folder and does not create it, so the first recorded key also has
// to create the folders above the file.
class KnownHostsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumo-kh-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    path_ = (dir_ / "lumo/known_hosts").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(KnownHostsTest, RecordsFirstKeyThenAcceptsOnlyThatKey) {
  KnownHosts hosts(path_);
  // Keys are passed as raw bytes and stored in base64, so "key-one" becomes a2V5LW9uZQ==. A port
  // other than 22 is written as [host]:port, while port 22 leaves the bare name.
  ASSERT_TRUE(hosts.Check("127.0.0.1", 2222, "ssh-ed25519", "key-one").has_value());
  EXPECT_EQ(Contents(), "[127.0.0.1]:2222 ssh-ed25519 a2V5LW9uZQ==\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(hosts.Check("127.0.0.1", 2222, "ssh-ed25519", "key-one").has_value());
  ASSERT_TRUE(hosts.Check("node.example", 22, "ecdsa-sha2-nistp256", "k2").has_value());
  EXPECT_EQ(Contents(), "[127.0.0.1]:2222 ssh-ed25519 a2V5LW9uZQ==\nnode.example ecdsa-sha2-nistp256 azI=\n");

  // First another key of the same type, then the same bytes under another type. Both are
  // mismatches, and the unchanged file below shows that a refused key is not recorded.
  for (const auto& [type, key] : {std::pair{"ssh-ed25519", "key-two"}, std::pair{"rsa-sha2-512", "key-one"}}) {
    const auto status = hosts.Check("127.0.0.1", 2222, type, key);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().Is(kErrHostKeyMismatch));
    EXPECT_NE(status.error().Text().find("[127.0.0.1]:2222"), std::string::npos);
    EXPECT_NE(status.error().Text().find(path_), std::string::npos);
  }
  EXPECT_EQ(Contents(), "[127.0.0.1]:2222 ssh-ed25519 a2V5LW9uZQ==\nnode.example ecdsa-sha2-nistp256 azI=\n");
}

TEST_F(KnownHostsTest, ReadsFilesWrittenByOthers) {
  fs::create_directories(fs::path(path_).parent_path());
  // The second line is a marker entry, not a host key, and its * must not bind other hosts to
  // AAAA. The third needs the host list split, and the trailing note and carriage return ignored;
  // azI= is "k2".
  std::ofstream(path_) << "# comment\n@cert-authority * ssh-ed25519 AAAA\nother,[10.0.0.1]:2022 ssh-ed25519 azI= note\r\n"
                          "garbage\n";
  KnownHosts hosts(path_);
  EXPECT_TRUE(hosts.Check("10.0.0.1", 2022, "ssh-ed25519", "k2").has_value());
  EXPECT_FALSE(hosts.Check("10.0.0.1", 2022, "ssh-ed25519", "k3").has_value());
  ASSERT_TRUE(hosts.Check("new", 22, "ssh-ed25519", "k2").has_value());
  // New entries are appended, so lines the parser cannot use stay in the file.
  EXPECT_TRUE(Contents().ends_with("garbage\nnew ssh-ed25519 azI=\n"));
}

// A tunnel must come up whatever state the configuration folder is in: the key is then kept
// for this run, still refused when it changes, and one warning says why.
TEST(KnownHostsWithoutAFile, TrustsForThisRunWithOneWarning) {
  struct Case {
    const char* name;
    core::Result<std::string> path;
    const char* reason;
  };
  // The first path runs through a device, the second lies where no folder can be created, even by
  // root, and the third is a failed lookup whose own text becomes the reason.
  const std::vector<Case> cases = {
      {"unreadable", std::string("/dev/null/known_hosts"), "open /dev/null/known_hosts: not a directory"},
      {"unwritable", std::string("/proc/self/lumo-kh/known_hosts"), "/proc/self/lumo-kh/known_hosts: "},
      {"no folder", core::Fail("could not create any of the following paths: /x/lumo"),
       "could not create any of the following paths: /x/lumo"},
  };
  for (const auto& c : cases) {
    KnownHosts hosts(c.path);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(hosts.Check("127.0.0.1", 2222, "ssh-ed25519", "key-one").has_value()) << c.name;
    EXPECT_TRUE(hosts.Check("127.0.0.1", 2222, "ssh-ed25519", "key-one").has_value()) << c.name;
    EXPECT_TRUE(hosts.Check("node.example", 22, "ssh-ed25519", "key-two").has_value()) << c.name;
    const auto changed = hosts.Check("127.0.0.1", 2222, "ssh-ed25519", "key-two");
    // Capturing ends here, ahead of the assertion that could leave the test early with stderr
    // still redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(changed.has_value()) << c.name;
    EXPECT_TRUE(changed.error().Is(kErrHostKeyMismatch));
    EXPECT_EQ(changed.error().Text(),
              "host key for [127.0.0.1]:2222 differs from the key it showed earlier in this run (ssh-ed25519 offered)");
    // Four checks, two hosts and one refusal may add up to a single line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
    EXPECT_NE(log.find("Failed to record the tunnel node's host key, trusting it for this run only: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << ": " << log;
  }
}

}  // namespace
}  // namespace lumo::client
