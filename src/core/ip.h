// IP addresses and address ranges (CIDR networks) as plain values. An IPv4 address is kept
// as such also when it was written in its IPv4-mapped IPv6 form, so that it matches only
// IPv4 ranges and prints in dotted decimal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumo::core {

struct IP {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  bool v4 = false;

  // String gives dotted decimal for IPv4 and the compressed RFC 5952 form for IPv6.
  [[nodiscard]] std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

// ParseIP accepts dotted decimal IPv4 and IPv6 text (no zone, no surrounding blanks).
[[nodiscard]] std::optional<IP> ParseIP(std::string_view text);

struct IPNet {
  IP network;      // reduced to the range's first address
  int prefix = 0;  // bits of the mask

  // Contains is true only for an address of the network's own family inside the range.
  [[nodiscard]] bool Contains(const IP& ip) const;
  [[nodiscard]] std::string String() const;
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// ParseCIDR reads "address/prefix"; the error text is "invalid CIDR address: <text>".
[[nodiscard]] Result<IPNet> ParseCIDR(std::string_view text);

}  // namespace lumo::core
