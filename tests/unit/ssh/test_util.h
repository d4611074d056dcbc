// Small helpers shared by the ssh unit tests: hex conversion and Result matchers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "ssh/wire.h"

namespace lumo::ssh::testing {

// Expects plain hex digits without separators. A trailing odd digit is dropped, so "abc" gives the
// single byte ab.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66), and 0x66 - 0x61 +
  // 10 is 15.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string ToHex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

inline Bytes ToBytes(std::string_view s) { return {s.begin(), s.end()}; }

// "ok and holds" / "fails with this kind (and text)".
#define EXPECT_OK(result) EXPECT_TRUE((result).has_value()) << (result).error().Text()
#define ASSERT_OK(result) ASSERT_TRUE((result).has_value()) << (result).error().Text()
// `auto&&` evaluates the argument once, however often r_ is used. ASSERT_FALSE returns from the
// enclosing function before error() is read on a success, so use this in functions returning void.
#define EXPECT_FAILS_WITH(result, kind)                                  \
  do {                                                                   \
    auto&& r_ = (result);                                                \
    ASSERT_FALSE(r_.has_value());                                        \
    EXPECT_TRUE(r_.error().Is(kind)) << "kind " << r_.error().Kind() << ": " << r_.error().Text(); \
  } while (0)

}  // namespace lumo::ssh::testing
