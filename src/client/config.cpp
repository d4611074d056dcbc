#include "client/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace lumo::client {
namespace {

namespace fs = std::filesystem;

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

core::Result<std::string> ReadScalar(const YAML::Node& root, const char* key) {
  const YAML::Node value = root[key];
  if (!value || value.IsNull()) return std::string();
  if (!value.IsScalar()) {
    return core::Fail(fmt::format("yaml: line {}: cannot read a {} as text for key \"{}\"", value.Mark().line + 1,
                                  value.IsSequence() ? "list" : "mapping", key));
  }
  return value.Scalar();
}

// A plain scalar is used only when no YAML 1.1 or 1.2 reader would resolve it to a
// number, boolean or null, or trip over an indicator character.
bool NeedsQuotes(const std::string& value) {
  if (value.empty()) return true;
  for (const char c : value) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.' || c == '/';
    if (!safe) return true;
  }
  const char first = value.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return true;
  static constexpr std::array<const char*, 22> kSpecial = {
      "y",   "Y",   "yes",  "Yes",  "YES",  "n",     "N",     "no",    "No",   "NO",   "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On",  "ON",  "off", "Off",  "OFF"};
  for (const char* word : kSpecial) {
    if (value == word) return true;
  }
  return value == "null" || value == "Null" || value == "NULL" || value == ".inf" || value == ".nan";
}

void EmitValue(YAML::Emitter& out, const std::string& value) {
  if (NeedsQuotes(value)) {
    out << YAML::DoubleQuoted << value;
  } else {
    out << value;
  }
}

}  // namespace

core::Result<Config> ParseConfig(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return core::Fail(fmt::format("yaml: {}", e.msg));
    return core::Fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (!root || root.IsNull()) return Config{};
  if (!root.IsMap()) {
    return core::Fail(fmt::format("yaml: line {}: cannot read a {} as the configuration mapping", root.Mark().line + 1,
                                  root.IsSequence() ? "list" : "text"));
  }
  Config config;
  auto version = ReadScalar(root, "version");
  if (!version) return std::unexpected(version.error());
  auto token = ReadScalar(root, "token");
  if (!token) return std::unexpected(token.error());
  auto apiKey = ReadScalar(root, "apiKey");
  if (!apiKey) return std::unexpected(apiKey.error());
  config.Version = std::move(*version);
  config.Token = std::move(*token);
  config.ApiKey = std::move(*apiKey);
  return config;
}

std::string EncodeConfig(const Config& config) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << config.Version;
  out << YAML::Key << "token" << YAML::Value;
  EmitValue(out, config.Token);
  out << YAML::Key << "apiKey" << YAML::Value;
  EmitValue(out, config.ApiKey);
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

core::Result<Config> LoadConfigFromFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) && !ec) return Config{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Config{};
    return core::Fail(fmt::format("open {}: {}", path, SystemErrorText(errno)));
  }
  // Credentials only: anything this large is not our file.
  constexpr std::size_t kMaxConfigBytes = 1 << 20;
  std::string text;
  std::array<char, 8192> buf{};
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return core::Fail(fmt::format("read {}: {}", path, SystemErrorText(err)));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigBytes) {
      ::close(fd);
      return core::Fail(fmt::format("read {}: file is larger than {} bytes", path, kMaxConfigBytes));
    }
  }
  ::close(fd);
  return ParseConfig(text);
}

core::Status SaveConfigToFile(const std::string& path, Config& config) {
  config.Version = "1";
  const std::string text = EncodeConfig(config);

  fs::path target(path);
  std::error_code ec;
  // Write through a symbolic link to the file it names, as a plain write would.
  if (fs::is_symlink(target, ec)) target = fs::weakly_canonical(target, ec);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::create_directories(folder, ec);

  std::string tmp = (folder / (target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", path, SystemErrorText(errno)));
  const auto fail = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(fmt::format("{} {}: {}", op, path, SystemErrorText(err)));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("chmod");
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(fmt::format("close {}: {}", path, SystemErrorText(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return core::Fail(fmt::format("rename {}: {}", path, SystemErrorText(err)));
  }
  return {};
}

}  // namespace lumo::client
