// FileServer answers requests from a file tree: folders with their index.html or a listing,
// files with a content type by name or content, HEAD, byte ranges (one or several), and
// conditional requests (If-Modified-Since, If-None-Match against an ETag made of time and
// size). A folder asked for without its trailing slash is redirected to it.
//
// Confinement: the decoded request path is cleaned lexically before it names anything, so
// no dot segment (plain or percent-encoded) climbs above the root; paths holding a NUL or
// a backslash are refused outright. Symbolic links are confined by the file system (see
// DiskFileSystem).
#pragma once

#include <memory>

#include "front/file_system.h"
#include "httpext/handler.h"

namespace lumo::front {

class FileServer final : public httpext::Handler {
 public:
  explicit FileServer(std::unique_ptr<FileSystem> files) : files_(std::move(files)) {}
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;

 private:
  std::unique_ptr<FileSystem> files_;
};

}  // namespace lumo::front
