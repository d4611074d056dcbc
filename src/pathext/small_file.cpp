/*
 * Reads and replaces whole files with plain POSIX calls, turning a failed call into an error text
 * that names the path the caller gave. A replacement is prepared entirely under a temporary name,
 * and the target changes only at the final rename.
 */
#include "pathext/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace lumo::pathext {

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

core::Result<std::optional<std::string>> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success without a value, which callers can tell from an empty file.
    if (errno == ENOENT) return std::nullopt;
    return core::Fail(fmt::format("open {}: {}", path, SystemErrorText(errno)));
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return core::Fail(fmt::format("read {}: {}", path, SystemErrorText(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each piece, so text exceeds the limit by at most one buffer; a file of exactly
    // maxBytes passes.
    if (text.size() > maxBytes) {
      ::close(fd);
      return core::Fail(fmt::format("read {}: file is larger than {} bytes", path, maxBytes));
    }
  }
  ::close(fd);
  return text;
}

core::Status WriteFileAtomic(const std::string& path, std::string_view contents) {
  namespace fs = std::filesystem;
  fs::path target(path);
  std::error_code ec;
  // rename would replace the link itself, so the link is resolved to the file behind it first.
  if (fs::is_symlink(target, ec)) target = fs::weakly_canonical(target, ec);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A failure here shows up as the open error below.
  fs::create_directories(folder, ec);

  // It sits beside the target because rename cannot cross file systems. mkstemp fills in the six
  // X's in place.
  std::string tmp = (folder / (target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return core::Fail(fmt::format("open {}: {}", path, SystemErrorText(errno)));
  // Only for failures while fd is still open: it closes fd and removes the temporary file.
  const auto fail = [&](std::string_view op) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Fail(fmt::format("{} {}: {}", op, path, SystemErrorText(err)));
  };
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("chmod");
  // write may take only part of the data, so the loop goes on with what is left.
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete contents.
  if (::fsync(fd) != 0) return fail("sync");
  // The fail helper would close fd a second time, so this path cleans up by itself.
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

}  // namespace lumo::pathext
