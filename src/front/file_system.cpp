#include "front/file_system.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace lumo::front {
namespace fs = std::filesystem;

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

namespace {

core::Error FromErrorCode(const std::string& name, const std::error_code& ec) {
  std::string_view kind;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) kind = kErrNotFound;
  if (ec == std::errc::permission_denied) kind = kErrPermission;
  return core::Error(fmt::format("open {}: {}", name, ec.message()), kind);
}

std::int64_t UnixSeconds(fs::file_time_type t) {
  const auto system = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
}

class DiskReader final : public FileReader {
 public:
  explicit DiskReader(std::ifstream in) : in_(std::move(in)) {}
  core::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> out) override {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out.data(), static_cast<std::streamsize>(out.size()));
    if (in_.bad()) return core::Fail("read error");
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

class Disk final : public FileSystem {
 public:
  explicit Disk(std::string root) : root_(std::move(root)) {}

  core::Result<FileInfo> Stat(const std::string& name) const override {
    std::error_code ec;
    const fs::path p = Full(name);
    const auto status = fs::status(p, ec);
    if (ec) return std::unexpected(FromErrorCode(name, ec));
    FileInfo info = Info(p, status, ec);
    if (ec) return std::unexpected(FromErrorCode(name, ec));
    return info;
  }

  core::Result<std::vector<FileInfo>> ReadDir(const std::string& name) const override {
    std::error_code ec;
    std::vector<FileInfo> out;
    for (fs::directory_iterator it(Full(name), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code statEc;
      const auto status = it->status(statEc);
      if (statEc) continue;  // a dangling link: leave it out of the listing
      out.push_back(Info(it->path(), status, statEc));
    }
    if (ec) return std::unexpected(FromErrorCode(name, ec));
    return out;
  }

  core::Result<std::unique_ptr<FileReader>> Open(const std::string& name) const override {
    std::ifstream in(Full(name), std::ios::binary);
    if (!in) return core::Fail(fmt::format("open {}: cannot read", name), kErrPermission);
    return std::make_unique<DiskReader>(std::move(in));
  }

 private:
  fs::path Full(const std::string& name) const { return name.empty() ? fs::path(root_) : fs::path(root_) / name; }

  static FileInfo Info(const fs::path& p, const fs::file_status& status, std::error_code& ec) {
    FileInfo info;
    info.name = p.filename().string();
    info.dir = fs::is_directory(status);
    if (!info.dir) info.size = fs::file_size(p, ec);
    if (!ec) {
      const auto t = fs::last_write_time(p, ec);
      if (!ec) info.modTime = UnixSeconds(t);
    }
    return info;
  }

  std::string root_;
};

class MemoryReader final : public FileReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  core::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> out) override {
    if (offset >= data_.size()) return 0;
    const auto n = std::min<std::size_t>(out.size(), data_.size() - offset);
    std::copy_n(data_.data() + offset, n, out.data());
    return n;
  }

 private:
  std::string_view data_;
};

class Embedded final : public FileSystem {
 public:
  explicit Embedded(const embed::FS& fs) : fs_(fs) {}

  core::Result<FileInfo> Stat(const std::string& name) const override {
    if (auto data = fs_.Read(name)) return FileInfo{Base(name), false, data->size(), 0};
    if (IsDir(name)) return FileInfo{Base(name), true, 0, 0};
    return core::Fail(fmt::format("open {}: file does not exist", name), kErrNotFound);
  }

  core::Result<std::vector<FileInfo>> ReadDir(const std::string& name) const override {
    if (!IsDir(name)) return core::Fail(fmt::format("open {}: file does not exist", name), kErrNotFound);
    const std::string prefix = name.empty() ? "" : name + "/";
    std::vector<FileInfo> out;
    for (const auto& file : fs_.Files()) {
      if (!file.name.starts_with(prefix)) continue;
      const std::string_view rest = file.name.substr(prefix.size());
      const auto slash = rest.find('/');
      const std::string child(rest.substr(0, slash));
      if (std::ranges::find(out, child, &FileInfo::name) != out.end()) continue;
      out.push_back(slash == std::string_view::npos ? FileInfo{child, false, file.data.size(), 0}
                                                    : FileInfo{child, true, 0, 0});
    }
    return out;
  }

  core::Result<std::unique_ptr<FileReader>> Open(const std::string& name) const override {
    auto data = fs_.Read(name);
    if (!data) return core::Fail(fmt::format("open {}: file does not exist", name), kErrNotFound);
    return std::make_unique<MemoryReader>(*data);
  }

 private:
  static std::string Base(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
  }
  bool IsDir(const std::string& name) const {
    if (name.empty()) return true;
    const std::string prefix = name + "/";
    return std::ranges::any_of(fs_.Files(), [&](const embed::File& f) { return f.name.starts_with(prefix); });
  }

  const embed::FS& fs_;
};

}  // namespace

std::unique_ptr<FileSystem> DiskFileSystem(std::string root) { return std::make_unique<Disk>(std::move(root)); }
std::unique_ptr<FileSystem> EmbeddedFileSystem(const embed::FS& fs) { return std::make_unique<Embedded>(fs); }

}  // namespace lumo::front
