// Minimal UTF-8 decoding for the encoders that must treat invalid input byte by byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo::stringext {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid sequence
  std::size_t size;  // bytes consumed; 1 for an invalid sequence
};

// DecodeRune reads the rune that starts at text[pos]; pos must be inside text.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
[[nodiscard]] DecodedRune DecodeRune(std::string_view text, std::size_t pos);

void AppendRune(std::string& out, char32_t rune);

}  // namespace lumo::stringext
