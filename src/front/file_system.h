// The read-only file trees the file server can serve: a folder on disk, or a set of files
// built into the program. Names are clean slash-separated paths relative to the root
// ("", "css", "css/app.css"); callers confine them first (see CleanPath).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "embed/embedded_fs.h"

namespace lumo::front {

struct FileInfo {
  std::string name;          // last element
  bool dir = false;
  std::uint64_t size = 0;
  std::int64_t modTime = 0;  // seconds since the Unix epoch; 0 when unknown
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // ReadAt fills out from offset; it gives fewer bytes only at the end of the file.
  [[nodiscard]] virtual core::Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> out) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Stat fails with kind "not-found" or "permission" where those apply.
  [[nodiscard]] virtual core::Result<FileInfo> Stat(const std::string& name) const = 0;
  [[nodiscard]] virtual core::Result<std::vector<FileInfo>> ReadDir(const std::string& name) const = 0;
  [[nodiscard]] virtual core::Result<std::unique_ptr<FileReader>> Open(const std::string& name) const = 0;
};

inline constexpr std::string_view kErrNotFound = "not-found";
inline constexpr std::string_view kErrPermission = "permission";

// DiskFileSystem serves the folder root as it is on disk at each request. Links are
// followed, but a name whose resolved location lies outside the root's is "not-found", and
// so is left out of listings: the check is made on the opened file, not on its path.
[[nodiscard]] std::unique_ptr<FileSystem> DiskFileSystem(std::string root);
// EmbeddedFileSystem serves files built into the program; folders are implied by names.
[[nodiscard]] std::unique_ptr<FileSystem> EmbeddedFileSystem(const embed::FS& fs);

// CleanPath resolves "." and ".." lexically in a slash-rooted path, so the result never
// climbs above "/" ("/a/../../b" gives "/b"); a trailing slash is dropped.
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace lumo::front
