// Byte ranges of a Range request header (RFC 9110, 14.1.2), read against the size of what
// is served. Pure and free of I/O; the file server picks from the result between the whole
// file, one part and a multipart answer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumo::front {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// ParseRange reads a Range value against a size; errors are "invalid range" and
// "invalid range: failed to overlap" (no range names a byte of the file; "-0" names none).
// The ranges come back in file order, overlapping and adjacent ones merged. No ranges (serve
// the whole file) for an empty value, for more than 100 separate ranges, for ranges adding
// up to more than the file, or for a value of more than 1000 ranges, which is not read past
// that point.
[[nodiscard]] core::Result<std::vector<ByteRange>> ParseRange(std::string_view value, std::uint64_t size);

}  // namespace lumo::front
