/*
 * Serves a tree of files over HTTP through files_, which answers Stat, ReadDir and Open by a
 * root-relative name. A request path is checked, cleaned and, where its form is wrong, redirected;
 * a directory then gives its index.html or a generated listing. For a file, preconditions, content
 * type and ranges are settled in that order, and the answer is the whole file, one part or a
 * multipart body. Headers must be complete before WriteHeader, so these decisions come before any
 * content.
 */
#include "front/file_server.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "front/byte_range.h"
#include "front/template.h"
#include "httpext/header_map.h"
#include "httpext/content_type.h"
#include "httpext/http_date.h"

namespace lumo::front {
namespace {

using httpext::HeaderMap;

// File contents go out in pieces of this size.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Bytes looked at to guess the type of a file whose name tells nothing.
constexpr std::size_t kSniffBytes = 512;

httpext::Task<core::Status> PlainError(httpext::ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)co_await w.Write(body);
  co_return core::Status{};
}

httpext::Task<core::Status> ErrorFor(httpext::ResponseWriter& w, const core::Error& e) {
  if (e.Is(kErrNotFound)) co_return co_await PlainError(w, 404, "404 page not found");
  if (e.Is(kErrPermission)) co_return co_await PlainError(w, 403, "403 Forbidden");
  co_return co_await PlainError(w, 500, "500 Internal Server Error");
}

void Redirect(httpext::ResponseWriter& w, const httpext::Request& r, std::string location) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// EscapePath percent-encodes every byte but the unreserved ones (RFC 3986, 2.3) and "/", so
// a link can hold no scheme, query, fragment or character reference.
std::string EscapePath(std::string_view name) {
  std::string out;
  // Unsigned, so a byte above 0x7F formats as two hex digits and not as a negative number; a space
  // becomes "%20".
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// ETagMatches compares against a list of entity tags ("*" matches any), weakly or strongly.
bool ETagMatches(std::string_view list, std::string_view etag, bool weak) {
  const auto opaque = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view tag = httpext::TrimOWS(list.substr(0, comma));
    if (tag == "*") return true;
    // Weak comparison ignores the "W/" mark on both sides, so W/"5-a" matches "5-a"; strong
    // comparison refuses any listed tag that carries it.
    if (weak ? opaque(tag) == opaque(etag) : (!tag.starts_with("W/") && tag == etag)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

enum class Precondition { kServe, kNotModified, kFailed };

// An entity-tag header, when present, makes its date counterpart ignored, and a failed If-Match or
// If-Unmodified-Since ends the check before the cache headers are read. A modTime of 0 or less
// counts as unknown and switches the date tests off.
Precondition CheckPreconditions(const httpext::Request& r, const FileInfo& info, std::string_view etag) {
  const auto& h = r.header;
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (auto im = h.Get("If-Match"); !im.empty()) {
    if (!ETagMatches(im, etag, false)) return Precondition::kFailed;
  } else if (auto ius = httpext::ParseHTTPDate(h.Get("If-Unmodified-Since")); ius && info.modTime > 0) {
    if (info.modTime > *ius) return Precondition::kFailed;
  }
  if (auto inm = h.Get("If-None-Match"); !inm.empty()) {
    if (ETagMatches(inm, etag, true)) return getOrHead ? Precondition::kNotModified : Precondition::kFailed;
  } else if (getOrHead && info.modTime > 0) {
    if (auto ims = httpext::ParseHTTPDate(h.Get("If-Modified-Since")); ims && info.modTime <= *ims) {
      return Precondition::kNotModified;
    }
  }
  return Precondition::kServe;
}

// RangeApplies is If-Range: ranges count only while the representation is unchanged.
bool RangeApplies(const httpext::Request& r, const FileInfo& info, std::string_view etag) {
  const auto ir = r.header.Get("If-Range");
  if (ir.empty()) return true;
  // Pieces of two versions must not be joined, so a weak tag never qualifies and a date must equal
  // modTime exactly; a later date is not enough.
  if (ir.starts_with("\"") || ir.starts_with("W/")) return !ir.starts_with("W/") && ir == etag;
  const auto t = httpext::ParseHTTPDate(ir);
  return t && info.modTime > 0 && *t == info.modTime;
}

// The headers removed here go with a body; an ETag set by the caller stays, so the client can
// match its stored copy.
httpext::Task<core::Status> NotModified(httpext::ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  h.Del("Last-Modified");
  w.WriteHeader(304);
  co_return core::Status{};
}

// CopyRange sends length bytes from offset; a failed client write just ends the answer.
httpext::Task<bool> CopyRange(httpext::ResponseWriter& w, FileReader& reader, std::uint64_t offset,
                              std::uint64_t length) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadChunkBytes));
    // The loop advances by what ReadAt gave: 150000 bytes go out as 65536, 65536 and 18928 when
    // each read is full. Zero bytes while length remains means the file ended early; the headers
    // are already out, so the copy can only stop.
    auto n = reader.ReadAt(offset, std::span(buffer.get(), want));
    if (!n || *n == 0) co_return false;
    if (!co_await w.Write(std::string_view(buffer.get(), *n))) co_return false;
    offset += *n;
    length -= *n;
  }
  co_return true;
}

std::string RandomBoundary() {
  std::random_device random;
  std::string out;
  // Masking to one byte keeps each step at two digits, so the boundary is 60 characters, within
  // the 70 that multipart allows.
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", random() & 0xff);
  return out;
}

}  // namespace

httpext::Task<core::Status> FileServer::ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) {
  std::string urlPath = r.path.starts_with("/") ? r.path : "/" + r.path;
  if (urlPath.find('\0') != std::string::npos || urlPath.find('\\') != std::string::npos) {
    co_return co_await PlainError(w, 400, "400 Bad Request");
  }
  // Index pages are served under their directory's address: "/docs/index.html" goes to "./", which
  // the client resolves to "/docs/".
  if (urlPath.ends_with("/index.html")) {
    Redirect(w, r, "./");
    co_return core::Status{};
  }
  const std::string clean = CleanPath(urlPath);
  std::string name = clean.substr(1);  // relative to the root; "" is the root itself

  auto info = files_->Stat(name);
  if (!info) co_return co_await ErrorFor(w, info.error());
  // Without the final slash, relative links in the page would resolve against the parent. From
  // "/docs" the target "docs/" leads to "/docs/"; in the other direction "/a.txt/" goes to
  // "../a.txt".
  if (info->dir && !urlPath.ends_with("/")) {
    Redirect(w, r, EscapePath(BaseName(urlPath)) + "/");
    co_return core::Status{};
  }
  if (!info->dir && urlPath.ends_with("/")) {
    Redirect(w, r, "../" + EscapePath(BaseName(urlPath)));
    co_return core::Status{};
  }

  if (info->dir) {
    const std::string index = name.empty() ? "index.html" : name + "/index.html";
    // The index file takes over both name and info, so that the tag, size and type below are its
    // own and not the directory's.
    if (auto indexInfo = files_->Stat(index); indexInfo && !indexInfo->dir) {
      name = index;
      info = indexInfo;
    } else {
      if (info->modTime > 0) {
        if (CheckPreconditions(r, *info, {}) == Precondition::kNotModified) co_return co_await NotModified(w);
        w.Header().Set("Last-Modified", httpext::FormatHTTPDate(info->modTime));
      }
      auto entries = files_->ReadDir(name);
      if (!entries) co_return co_await PlainError(w, 500, "Error reading directory");
      std::ranges::sort(*entries, {}, &FileInfo::name);
      std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
      for (const auto& entry : *entries) {
        const std::string shown = entry.dir ? entry.name + "/" : entry.name;
        page += "<a href=\"";
        AppendHTMLEscaped(page, EscapePath(shown));
        page += "\">";
        AppendHTMLEscaped(page, shown);
        page += "</a>\n";
      }
      page += "</pre>\n";
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)co_await w.Write(page);
      co_return core::Status{};
    }
  }

  auto reader = files_->Open(name);
  if (!reader) co_return co_await ErrorFor(w, reader.error());
  const std::uint64_t size = info->size;
  // The tag is time and size in hex: modTime 255 and size 16 give "ff-10". Without a known time
  // there is no tag, and the precondition check is skipped.
  const std::string etag = info->modTime > 0 ? fmt::format("\"{:x}-{:x}\"", info->modTime, size) : std::string();

  switch (etag.empty() ? Precondition::kServe : CheckPreconditions(r, *info, etag)) {
    case Precondition::kNotModified:
      if (!etag.empty()) w.Header().Set("ETag", etag);
      co_return co_await NotModified(w);
    case Precondition::kFailed:
      w.WriteHeader(412);
      co_return core::Status{};
    case Precondition::kServe:
      break;
  }

  auto& h = w.Header();
  if (info->modTime > 0) h.Set("Last-Modified", httpext::FormatHTTPDate(info->modTime));
  if (!etag.empty()) h.Set("ETag", etag);
  std::string type(httpext::TypeByExtension([&] {
    const auto dot = info->name.rfind('.');
    return dot == std::string::npos ? std::string_view() : std::string_view(info->name).substr(dot);
  }()));
  // The extension decides first; only when it gives no type are the leading bytes read, and a
  // failed read is treated as empty content.
  if (type.empty()) {
    std::vector<char> head(kSniffBytes);
    auto n = (*reader)->ReadAt(0, head);
    type = httpext::DetectContentType(n ? std::string_view(head.data(), *n) : std::string_view());
  }

  // An If-Range that no longer holds blanks the header; ParseRange then returns no ranges, which
  // sends the whole file.
  const std::string rangeHeader(RangeApplies(r, *info, etag) ? r.header.Get("Range") : std::string_view());
  auto ranges = ParseRange(rangeHeader, size);
  if (!ranges) {
    // ParseRange's errors are told apart by their text, so its wording matters here: only the
    // overlap case tells the client the real size.
    if (ranges.error().Text().ends_with("overlap")) h.Set("Content-Range", fmt::format("bytes */{}", size));
    co_return co_await PlainError(w, 416, ranges.error().Text());
  }

  h.Set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  if (ranges->empty()) {
    h.Set("Content-Type", type);
    h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (!head) (void)co_await CopyRange(w, **reader, 0, size);
    co_return core::Status{};
  }
  if (ranges->size() == 1) {
    const auto& range = ranges->front();
    h.Set("Content-Type", type);
    // The last position is inclusive: start 0 and length 100 of 1000 bytes give "bytes 0-99/1000".
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
    h.Set("Content-Length", std::to_string(range.length));
    w.WriteHeader(206);
    if (!head) (void)co_await CopyRange(w, **reader, range.start, range.length);
    co_return core::Status{};
  }
  const std::string boundary = RandomBoundary();
  // Used both to add up Content-Length and to write the parts, so the two agree. Every part but
  // the first opens with the line break that ends the content before it.
  const auto partHead = [&](std::size_t i) {
    const auto& range = (*ranges)[i];
    return fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                       boundary, range.start, range.start + range.length - 1, size, type);
  };
  const std::string closing = fmt::format("\r\n--{}--\r\n", boundary);
  std::uint64_t length = closing.size();
  for (std::size_t i = 0; i < ranges->size(); ++i) length += partHead(i).size() + (*ranges)[i].length;
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) co_return core::Status{};
  // The status is already sent, so a failure can no longer become an error answer; it ends the
  // body without the closing boundary.
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    if (!co_await w.Write(partHead(i))) co_return core::Status{};
    if (!co_await CopyRange(w, **reader, (*ranges)[i].start, (*ranges)[i].length)) co_return core::Status{};
  }
  (void)co_await w.Write(closing);
  co_return core::Status{};
}

}  // namespace lumo::front
