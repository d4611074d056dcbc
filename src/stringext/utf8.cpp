/*
 * Converts between UTF-8 bytes and code points. Decoding takes the length from the first byte,
 * gathers six bits from each following one and checks the value last.
 */
#include "stringext/utf8.h"

namespace lumo::stringext {

DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};

  std::size_t size = 0;
  char32_t rune = 0;
  // Smallest value that needs this length; C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (pos + size > text.size()) return {kRuneError, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char b = byte(pos + i);
    // Reports size 1 even after several good bytes, so the caller resumes at the next byte and a
    // character starting there is not swallowed.
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kRuneError, 1};
  return {rune, size};
}

// Does not validate: the caller must pass a code point that is no surrogate and at most 0x10FFFF.
// 0x20AC becomes E2 82 AC.
void AppendRune(std::string& out, char32_t rune) {
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace lumo::stringext
