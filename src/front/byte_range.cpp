#include "front/byte_range.h"

#include <algorithm>
#include <charconv>

#include "httpext/header_map.h"

namespace lumo::front {
namespace {

// Separate parts in one multipart answer; a client wanting more can take the file whole,
// which bounds the answer near the file's size.
constexpr std::size_t kMaxRangeParts = 100;
// Ranges read from one header before the header is ignored; enough for any real client,
// few enough that a flood of "0-0," costs nothing.
constexpr std::size_t kMaxRangesRead = 1000;

bool ParseUint(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// MergeRanges sorts ranges and joins those that overlap or touch; past kMaxRangeParts the
// file is served whole instead.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges) {
  std::ranges::sort(ranges, {}, &ByteRange::start);
  std::vector<ByteRange> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.start <= merged.back().start + merged.back().length) {
      auto& last = merged.back();
      last.length = std::max(last.start + last.length, range.start + range.length) - last.start;
      continue;
    }
    if (merged.size() == kMaxRangeParts) return {};
    merged.push_back(range);
  }
  return merged;
}

}  // namespace

core::Result<std::vector<ByteRange>> ParseRange(std::string_view value, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (value.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!value.starts_with(kPrefix)) return core::Fail("invalid range");
  value.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  std::size_t seen = 0;
  std::uint64_t total = 0;
  while (true) {
    // A server may ignore a Range it finds abusive (RFC 9110, 14.2); the rest is not read.
    if (++seen > kMaxRangesRead) return std::vector<ByteRange>{};
    const auto comma = value.find(',');
    const std::string_view item = httpext::TrimOWS(value.substr(0, comma));
    if (!item.empty()) {
      const auto dash = item.find('-');
      if (dash == std::string_view::npos) return core::Fail("invalid range");
      const std::string_view startText = httpext::TrimOWS(item.substr(0, dash));
      const std::string_view endText = httpext::TrimOWS(item.substr(dash + 1));
      ByteRange range;
      if (startText.empty()) {
        std::uint64_t suffix = 0;
        if (!ParseUint(endText, suffix)) return core::Fail("invalid range");
        range.length = std::min(suffix, size);
        range.start = size - range.length;
      } else {
        std::uint64_t start = 0;
        if (!ParseUint(startText, start)) return core::Fail("invalid range");
        std::uint64_t end = size - 1;
        if (!endText.empty() && (!ParseUint(endText, end) || start > end)) return core::Fail("invalid range");
        if (start < size) {
          range.start = start;
          range.length = std::min(end, size - 1) - start + 1;
        }
      }
      if (range.length == 0) {
        noOverlap = true;
      } else {
        ranges.push_back(range);
        // More than the file is served whole; summed as we go, it stays below twice the size.
        if ((total += range.length) > size) return std::vector<ByteRange>{};
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return core::Fail("invalid range: failed to overlap");
  return MergeRanges(std::move(ranges));
}

}  // namespace lumo::front
