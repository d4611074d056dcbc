#include "httpext/request.h"

#include <algorithm>
#include <cstring>

namespace lumo::httpext {

Task<core::Result<std::size_t>> MemoryBodyReader::Read(std::span<char> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
  std::memcpy(out.data(), bytes_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

Task<core::Result<std::string>> Request::ReadBody(std::size_t maxBytes) {
  if (contentLength > 0 && static_cast<std::uint64_t>(contentLength) > maxBytes) {
    co_return core::Fail("request body too large", kErrTooLarge);
  }
  std::string out;
  char chunk[16 * 1024];
  while (true) {
    auto n = co_await body->Read(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (out.size() + *n > maxBytes) co_return core::Fail("request body too large", kErrTooLarge);
    out.append(chunk, *n);
  }
  co_return out;
}

std::optional<std::string> DecodePath(std::string_view escaped) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) return std::nullopt;
    const int hi = hex(escaped[i + 1]), lo = hex(escaped[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace lumo::httpext
