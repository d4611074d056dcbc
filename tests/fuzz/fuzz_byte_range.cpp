// Input: a size in decimal, a line feed, then a Range value. Whatever the value, the ranges
// that come back lie inside the size, in file order, apart from one another, at most 100 of
// them, and add up to no more than the size.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "front/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::uint64_t fileSize = 0;
  if (std::from_chars(in.data(), in.data() + nl, fileSize).ec != std::errc{}) return 0;
  const auto ranges = lumo::front::ParseRange(in.substr(nl + 1), fileSize);
  if (!ranges) return 0;
  if (ranges->size() > 100) std::abort();
  std::uint64_t total = 0, end = 0;
  for (std::size_t i = 0; i < ranges->size(); ++i) {
    const auto& r = (*ranges)[i];
    if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) std::abort();
    if (i > 0 && r.start <= end) std::abort();  // overlapping or adjacent: should have merged
    end = r.start + r.length;
    total += r.length;
  }
  if (total > fileSize) std::abort();
  return 0;
}
