/*
 * Walks the text once, appending to the caller's string: ASCII bytes are escaped or copied one at
 * a time, and anything higher goes through DecodeRune, whose size tells how far to advance.
 */
#include "stringext/json_string.h"

#include "stringext/utf8.h"

namespace lumo::stringext {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, char32_t rune) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(rune >> shift) & 0xF]);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20 || c == 0x7f) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++pos;
      continue;
    }
    const DecodedRune r = DecodeRune(text, pos);
    // The size tells bad input from a real U+FFFD, which takes three bytes and is copied as it
    // stands.
    if (r.rune == kRuneError && r.size == 1) {
      out.append("\\ufffd");
    } else if (r.rune == 0x2028 || r.rune == 0x2029 || (r.rune >= 0x80 && r.rune <= 0x9f)) {
      AppendUnicodeEscape(out, r.rune);
    } else {
      out.append(text.substr(pos, r.size));
    }
    pos += r.size;
  }
  out.push_back('"');
}

std::string JsonString(std::string_view text) {
  std::string out;
  // Room for the two quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  AppendJsonString(out, text);
  return out;
}

}  // namespace lumo::stringext
