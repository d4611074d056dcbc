#include "logging/control_escape.h"

#include <array>

#include "stringext/utf8.h"

namespace lumo::logging {
namespace {

// The codes stringext::Colorize and the colour layout write; any other escape sequence in a
// message did not come from us.
constexpr std::array<std::string_view, 6> kOwnColors = {"\x1b[0m", "\x1b[31m", "\x1b[33m",
                                                         "\x1b[34m", "\x1b[36m", "\x1b[37m"};

std::size_t OwnColorAt(std::string_view text, std::size_t pos) {
  for (auto code : kOwnColors) {
    if (text.substr(pos).starts_with(code)) return code.size();
  }
  return 0;
}

// kPlain marks the bytes written as they are whatever the options: a look-up a byte, as every
// request's method and path pass here.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '\\' && c != '"';
  return plain;
}();

void AppendHex(std::string& out, std::string_view prefix, unsigned value) {
  out.append(fmt::format("{}{:02x}", prefix, value));
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, EscapeOptions options) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of printable ASCII, most of every message, are copied whole.
    std::size_t plain = pos;
    while (plain < text.size() && kPlain[static_cast<unsigned char>(text[plain])]) ++plain;
    if (plain > pos) {
      out.append(text.substr(pos, plain - pos));
      pos = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x80) {
      const auto r = stringext::DecodeRune(text, pos);
      if (r.rune == stringext::kRuneError && r.size == 1) {
        AppendHex(out, "\\x", c);
      } else if (r.rune >= 0x80 && r.rune <= 0x9f) {
        AppendHex(out, "\\u00", static_cast<unsigned>(r.rune));
      } else {
        out.append(text.substr(pos, r.size));
      }
      pos += r.size;
      continue;
    }
    if (c == 0x1b && options.keepColors) {
      if (const auto n = OwnColorAt(text, pos); n > 0) {
        out.append(text.substr(pos, n));
        pos += n;
        continue;
      }
    }
    switch (c) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\v': out.append("\\v"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '\\': out.append(options.backslash ? "\\\\" : "\\"); break;
      case '"': out.append(options.quote ? "\\\"" : "\""); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendHex(out, "\\x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++pos;
  }
}

std::string EscapeOutside(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, {.backslash = true});
  return out;
}

}  // namespace lumo::logging
