#include "front/basic_auth.h"

#include <array>
#include <cstdint>

#include "httpext/header_map.h"

namespace lumo::front {

namespace {

// The value of each character in the standard alphabet, -1 for any other byte.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  bool ok = true;
  // The size handed to the callback may be more than was asked for (it can be the capacity).
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* p, std::size_t) {
    char* q = p;
    const auto value = [&](std::size_t i) { return int{kBase64Values[static_cast<unsigned char>(text[i])]}; };
    // Every group but the last is four characters of the alphabet.
    const std::size_t whole = text.empty() ? 0 : text.size() - 4;
    for (std::size_t i = 0; i < whole; i += 4) {
      const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
      if ((a | b | c | d) < 0) {
        ok = false;
        return std::size_t{0};
      }
      const unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
      *q++ = static_cast<char>(n >> 16);
      *q++ = static_cast<char>(n >> 8);
      *q++ = static_cast<char>(n);
    }
    if (text.empty()) return std::size_t{0};
    // The last may end in one or two "=", and the bits they leave over must be zero, so that
    // each text has one decoding.
    const std::size_t i = whole;
    const int pad = text[i + 3] != '=' ? 0 : text[i + 2] != '=' ? 1 : 2;
    const int a = value(i), b = value(i + 1), c = pad == 2 ? 0 : value(i + 2), d = pad >= 1 ? 0 : value(i + 3);
    const unsigned n = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    if ((a | b | c | d) < 0 || (pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      ok = false;
      return std::size_t{0};
    }
    *q++ = static_cast<char>(n >> 16);
    if (pad < 2) *q++ = static_cast<char>(n >> 8);
    if (pad < 1) *q++ = static_cast<char>(n);
    return static_cast<std::size_t>(q - p);
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() || !httpext::EqualFold(authorization.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = DecodeBase64(authorization.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace lumo::front
