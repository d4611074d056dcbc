/*
 * Maps a file extension, or the first bytes of a body, to a content type. Sniffing goes from the
 * strongest evidence to the weakest: signatures at byte 0, then markup after leading blanks, then
 * the mere absence of binary control bytes. Results are views of string literals, so callers may
 * keep them without copying.
 */
#include "httpext/content_type.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "httpext/header_map.h"

namespace lumo::httpext {
namespace {

constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
    {".avif", "image/avif"},       {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"}, {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"}, {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},        {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"}, {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},
    {".otf", "font/otf"},          {".pdf", "application/pdf"},
    {".png", "image/png"},         {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"}, {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
    {".webm", "video/webm"},       {".webp", "image/webp"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"}, {".zip", "application/zip"},
    {".gz", "application/gzip"},
};

// Tags that mark a document as HTML when followed by a blank or '>'.
constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                          "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P"};

// The wasm entry gives its length because a view made from a plain C string ends at the first NUL:
// it would be empty, and starts_with would match every body that reached it.
constexpr std::pair<std::string_view, std::string_view> kMagic[] = {
    {"%PDF-", "application/pdf"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {std::string_view("\0asm", 4), "application/wasm"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
};

bool IsBinaryByte(unsigned char c) {
  // Lets through tab, LF, FF, CR and ESC (0x1B), and everything from 0x7F up, so UTF-8 text does
  // not count as binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string_view TypeByExtension(std::string_view extension) {
  for (const auto& [ext, type] : kByExtension) {
    if (EqualFold(ext, extension)) return type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  for (const auto& [magic, type] : kMagic) {
    if (data.starts_with(magic)) return type;
  }
  // The size test must come first: substr throws when its start, 8, lies past the end. Bytes 4 to
  // 7 are not compared.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  std::string_view text = data;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  for (auto tag : kHTMLTags) {
    // "<br>" fails on "<B", since 'r' follows, and matches later on "<BR". The size test guards
    // the index, so data ending right after a tag does not match.
    if (StartsWithFold(text, tag) && text.size() > tag.size() && (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<!--")) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  // An empty body gets here too and counts as plain text, as none_of is true for an empty range.
  if (std::none_of(data.begin(), data.end(), [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

}  // namespace lumo::httpext
