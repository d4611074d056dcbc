/*
 * Parses IPv4 and IPv6 addresses and CIDR ranges, writes them back as text and tests whether a
 * range holds an address. An IPv4 address sits in the first four bytes with the v4 flag set, and
 * IPv6 uses all sixteen. ParseIP folds IPv4-mapped addresses into the IPv4 form, while ParseCIDR
 * does not. ParseCIDR also clears the host bits, which Contains relies on.
 */
#include "core/ip.h"

#include <charconv>

#include <fmt/format.h>

namespace lumo::core {
namespace {

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Leading zeros are refused: some readers take them as octal.
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes groups from the left as they are read, remembering where "::" stood, and moves the groups
// after it to the end once the text is used up.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  int filled = 0;         // bytes written
  int ellipsis = -1;      // byte index where "::" stands
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return out;
  }
  while (filled < 16) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 5 && HexValue(text[n]) >= 0) value = value * 16 + static_cast<unsigned>(HexValue(text[n++]));
    // The scan above takes up to five digits so that an overlong group shows up here. No digits at
    // all means a stray colon, as in "1:::2".
    if (n == 0 || n > 4) return std::nullopt;
    if (n < text.size() && text[n] == '.') {
      // An embedded IPv4 address ends the text and fills the last four bytes.
      if (filled > 12 || (ellipsis < 0 && filled != 12)) return std::nullopt;
      // The digits just read as hexadecimal are dropped, and the same text is read again as
      // decimal.
      auto v4 = ParseIPv4(text);
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[filled++] = b;
      text = {};
      break;
    }
    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
    if (text.empty()) break;
    if (text.front() != ':') return std::nullopt;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      text.remove_prefix(1);
      if (text.empty()) break;
    } else if (text.empty()) {
      return std::nullopt;
    }
  }
  if (!text.empty()) return std::nullopt;
  if (ellipsis >= 0) {
    // "::" must stand for at least one group, so it is refused when eight groups are already
    // there.
    if (filled == 16) return std::nullopt;
    const int tail = filled - ellipsis;
    // For "2001:db8::1", filled is 6 and ellipsis 4, so the two bytes of the last group move to 14
    // and 15, and the next loop zeroes 4 to 13, including their old places. Copying from the end
    // keeps overlapping ranges intact.
    for (int i = 0; i < tail; ++i) out[15 - i] = out[filled - 1 - i];
    for (int i = ellipsis; i < 16 - tail; ++i) out[i] = 0;
  } else if (filled != 16) {
    return std::nullopt;
  }
  return out;
}

constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  IP ip;
  if (auto v4 = ParseIPv4(text)) {
    ip.v4 = true;
    std::copy(v4->begin(), v4->end(), ip.bytes.begin());
    return ip;
  }
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  if (std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), v6->begin())) {
    ip.v4 = true;
    std::copy(v6->begin() + 12, v6->end(), ip.bytes.begin());
    return ip;
  }
  ip.bytes = *v6;
  return ip;
}

std::string IP::String() const {
  if (v4) {
    // By hand: the request history writes one for every request.
    std::string out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      char digits[4];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, unsigned{bytes[i]});
      out.append(digits, static_cast<std::size_t>(end - digits));
    }
    return out;
  }
  // RFC 5952: the longest run of two or more zero groups, the first of equals, becomes "::".
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > bestLen && j - i >= 2) { bestStart = i; bestLen = j - i; }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run, since the loop's own increment takes the last step. For 2001:db8::1
      // the run starts at 2 with length 5, so i goes to 6 and then to 7.
      i += bestLen - 1;
      continue;
    }
    // No separator is added right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool IPNet::Contains(const IP& ip) const {
  if (ip.v4 != network.v4) return false;
  int bits = prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != network.bytes[i]) return false;
  }
  return true;
}

std::string IPNet::String() const { return fmt::format("{}/{}", network.String(), prefix); }

Result<IPNet> ParseCIDR(std::string_view text) {
  const auto fail = [&] { return Fail(fmt::format("invalid CIDR address: {}", text)); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string_view addrText = text.substr(0, slash), bitsText = text.substr(slash + 1);
  // A mapped address in a range stays IPv6: the range was written for IPv6 peers.
  std::optional<IP> ip;
  if (auto v4 = ParseIPv4(addrText)) {
    ip = IP{};
    ip->v4 = true;
    std::copy(v4->begin(), v4->end(), ip->bytes.begin());
  } else if (auto v6 = ParseIPv6(addrText)) {
    ip = IP{};
    ip->bytes = *v6;
  }
  if (!ip || bitsText.empty() || bitsText.size() > 3) return fail();
  int bits = 0;
  const auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The end check refuses trailing text such as "8x", and the sign check is needed because
  // from_chars accepts a minus.
  if (ec != std::errc{} || end != bitsText.data() + bitsText.size() || bits < 0 || bits > (ip->v4 ? 32 : 128)) {
    return fail();
  }
  IPNet net{*ip, bits};
  int remaining = bits;
  for (std::size_t i = 0; i < 16; ++i, remaining -= 8) {
    if (remaining >= 8) continue;
    const std::uint8_t mask = remaining <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - remaining));
    net.network.bytes[i] &= mask;
  }
  return net;
}

}  // namespace lumo::core
