/*
 * Serves two kinds of read-only tree behind one interface, a folder on disk and a set of files in
 * memory. For the disk, a call resolves the root afresh, opens the name through the kernel, asks
 * where the descriptor landed and refuses it unless that is within the root; metadata, listings
 * and contents are then read from the checked descriptor. The embedded tree holds files alone, so
 * its folders are inferred from name prefixes. Neither tree calls CleanPath, which works on text
 * only, so callers must apply it first.
 */
#include "front/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace lumo::front {
namespace fs = std::filesystem;

// Keeps a stack of parts that ".." pops; on an empty stack it does nothing, which holds the result
// at the root. "/a//./b/../c/" pushes a and b, pops b, pushes c and gives "/a/c".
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

// Fd owns one open descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The swap leaves the old descriptor with other, whose destructor closes it.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Errors outside both groups, such as running out of descriptors, keep an empty kind, so they pass
// neither for a missing file nor for a forbidden one.
core::Error FromErrno(std::string_view name, int err) {
  std::string_view kind;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) kind = kErrNotFound;
  if (err == EACCES || err == EPERM) kind = kErrPermission;
  return core::Error(fmt::format("open {}: {}", name, std::generic_category().message(err)), kind);
}

std::string Base(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Carries the same kind as an absent file, so a caller going by kind cannot tell a name that leads
// outside from one that does not exist.
core::Error OutsideRoot(std::string_view name) {
  return core::Error(fmt::format("open {}: file does not exist", name), kErrNotFound);
}

// RealPath is where an open descriptor really is: the kernel's answer for this very file,
// so a link swapped after the open changes nothing.
std::optional<std::string> RealPath(int fd) {
  char buf[PATH_MAX];
  const auto n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer may
  // hold a truncated path and counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Both paths must already be resolved. The slash after the prefix matters: for root /srv/www,
// /srv/www/a is inside but /srv/www2 is not. Equality is tested first, so a path that reaches the
// index is longer than root. Root "/" is handled apart because it already ends in the slash being
// looked for.
bool Within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

FileInfo InfoOf(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.dir = S_ISDIR(st.st_mode);
  if (!info.dir) info.size = static_cast<std::uint64_t>(st.st_size);
  info.modTime = st.st_mtim.tv_sec;
  return info;
}

class DiskReader final : public FileReader {
 public:
  explicit DiskReader(Fd fd) : fd_(std::move(fd)) {}
  core::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> out) override {
    std::size_t got = 0;
    // pread may return less than asked or be interrupted by a signal, so this repeats until out is
    // full or a read of 0 marks the end of the file.
    while (got < out.size()) {
      const auto n = ::pread(fd_.Get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(fmt::format("read error: {}", std::generic_category().message(errno)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }

 private:
  Fd fd_;
};

// Disk opens every name through the kernel, following links, and then checks where the
// descriptor really landed: anything outside the root's real location is missing.
class Disk final : public FileSystem {
 public:
  explicit Disk(std::string root) : root_(std::move(root)) {}

  core::Result<FileInfo> Stat(const std::string& name) const override {
    auto root = RealRoot(name);
    if (!root) return std::unexpected(root.error());
    return StatInside(*root, name);
  }

  core::Result<std::vector<FileInfo>> ReadDir(const std::string& name) const override {
    auto root = RealRoot(name);
    if (!root) return std::unexpected(root.error());
    auto fd = OpenInside(*root, name, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(fd.error());
    // fdopendir takes the descriptor over only on success. Until then fd closes it on failure;
    // afterwards fd must let go, or it would be closed twice.
    DIR* dir = ::fdopendir(fd->Get());
    if (dir == nullptr) return std::unexpected(FromErrno(name, errno));
    (void)fd->Release();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; errno, cleared beforehand, is what
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view child = entry->d_name;
      if (child != "." && child != "..") names.emplace_back(child);
    }
    if (errno != 0) return std::unexpected(FromErrno(name, errno));
    std::vector<FileInfo> out;
    for (const auto& child : names) {
      // Dangling links and links leading out of the root are left out of the listing.
      if (auto info = StatInside(*root, name.empty() ? child : name + "/" + child)) out.push_back(std::move(*info));
    }
    return out;
  }

  core::Result<std::unique_ptr<FileReader>> Open(const std::string& name) const override {
    auto root = RealRoot(name);
    if (!root) return std::unexpected(root.error());
    // Non-blocking so that a named pipe in the folder cannot hold the request forever.
    auto fd = OpenInside(*root, name, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    return std::make_unique<DiskReader>(std::move(*fd));
  }

 private:
  // RealRoot is resolved at each request, as the folder may move or be a link itself.
  core::Result<std::string> RealRoot(const std::string& name) const {
    // The path compared against comes from the kernel with its links resolved, so the root has to
    // be resolved too, or a linked root would match nothing.
    std::error_code ec;
    const fs::path root = fs::canonical(root_, ec);
    if (ec) return std::unexpected(FromErrno(name, ec.value()));
    return root.native();
  }

  // Opening comes before checking: the location is asked of the descriptor already held, and a
  // refused one is closed as fd goes out of scope.
  core::Result<Fd> OpenInside(const std::string& root, const std::string& name, int flags) const {
    Fd fd(::open(Full(name).c_str(), flags | O_CLOEXEC));
    if (fd.Get() < 0) return std::unexpected(FromErrno(name, errno));
    const auto real = RealPath(fd.Get());
    if (!real) return core::Fail(fmt::format("open {}: cannot tell where it is", name));
    if (!Within(*real, root)) return std::unexpected(OutsideRoot(name));
    return fd;
  }

  core::Result<FileInfo> StatInside(const std::string& root, const std::string& name) const {
    // O_PATH needs no read permission on the file itself and does not open its contents, so
    // unreadable files and named pipes can still be described.
    auto fd = OpenInside(root, name, O_PATH);
    if (!fd) return std::unexpected(fd.error());
    struct stat st{};
    if (::fstat(fd->Get(), &st) != 0) return std::unexpected(FromErrno(name, errno));
    return InfoOf(Base(name), st);
  }

  // Names must not start with a slash: joining an absolute path would replace root_ instead of
  // extending it.
  fs::path Full(const std::string& name) const { return name.empty() ? fs::path(root_) : fs::path(root_) / name; }

  std::string root_;
};

// Holds a view, not a copy, so the embedded data must outlive the reader.
class MemoryReader final : public FileReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  core::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> out) override {
    // Also keeps the subtraction below from wrapping around when offset is past the end.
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

  // Cuts each name below the prefix at its next slash. For "css", css/app.css gives the file
  // app.css and css/a/b.css the folder a; further files under a repeat that child and are skipped.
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
  bool IsDir(const std::string& name) const {
    if (name.empty()) return true;
    // The slash keeps a file such as cssx/a from making "css" a folder.
    const std::string prefix = name + "/";
    return std::ranges::any_of(fs_.Files(), [&](const embed::File& f) { return f.name.starts_with(prefix); });
  }

  // A reference, so the set must outlive this object.
  const embed::FS& fs_;
};

}  // namespace

std::unique_ptr<FileSystem> DiskFileSystem(std::string root) { return std::make_unique<Disk>(std::move(root)); }
std::unique_ptr<FileSystem> EmbeddedFileSystem(const embed::FS& fs) { return std::make_unique<Embedded>(fs); }

}  // namespace lumo::front
