#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/known_hosts.h"

namespace lumo::client {
namespace {

namespace fs = std::filesystem;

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
  ASSERT_TRUE(hosts.Check("127.0.0.1", 2222, "ssh-ed25519", "key-one").has_value());
  EXPECT_EQ(Contents(), "[127.0.0.1]:2222 ssh-ed25519 a2V5LW9uZQ==\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(hosts.Check("127.0.0.1", 2222, "ssh-ed25519", "key-one").has_value());
  ASSERT_TRUE(hosts.Check("node.example", 22, "ecdsa-sha2-nistp256", "k2").has_value());
  EXPECT_EQ(Contents(), "[127.0.0.1]:2222 ssh-ed25519 a2V5LW9uZQ==\nnode.example ecdsa-sha2-nistp256 azI=\n");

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
  std::ofstream(path_) << "# comment\n@cert-authority * ssh-ed25519 AAAA\nother,[10.0.0.1]:2022 ssh-ed25519 azI= note\r\n"
                          "garbage\n";
  KnownHosts hosts(path_);
  EXPECT_TRUE(hosts.Check("10.0.0.1", 2022, "ssh-ed25519", "k2").has_value());
  EXPECT_FALSE(hosts.Check("10.0.0.1", 2022, "ssh-ed25519", "k3").has_value());
  ASSERT_TRUE(hosts.Check("new", 22, "ssh-ed25519", "k2").has_value());
  EXPECT_TRUE(Contents().ends_with("garbage\nnew ssh-ed25519 azI=\n"));
}

}  // namespace
}  // namespace lumo::client
