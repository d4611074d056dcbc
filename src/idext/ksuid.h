// KSUID makes request ids: K-Sortable Unique Identifiers, 20 bytes written as 27 base-62
// characters (0-9, A-Z, a-z, zero-padded on the left). The first 4 bytes are the seconds
// since the KSUID epoch (big-endian), the other 16 come from the system's cryptographic
// random source, so ids made in later seconds sort after earlier ones as plain text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace lumo::idext {

// The KSUID epoch, 2014-05-13T16:53:20Z, in seconds since the Unix epoch.
inline constexpr std::int64_t kKSUIDEpochUnixSeconds = 1400000000;
inline constexpr std::size_t kKSUIDBytes = 20;
inline constexpr std::size_t kKSUIDTextLength = 27;

// KSUIDText is an id's text held without an allocation.
using KSUIDText = std::array<char, kKSUIDTextLength>;

[[nodiscard]] std::string KSUID();
[[nodiscard]] KSUIDText NewKSUIDText();
// NewKSUIDText with the time already read by the caller.
[[nodiscard]] KSUIDText NewKSUIDText(std::chrono::system_clock::time_point now);

// FormatKSUID writes raw bytes in the base-62 text form.
[[nodiscard]] std::string FormatKSUID(const std::array<std::uint8_t, kKSUIDBytes>& raw);
[[nodiscard]] KSUIDText FormatKSUIDText(const std::array<std::uint8_t, kKSUIDBytes>& raw);

// KSUIDBytes builds the raw form from a Unix time and the 16-byte payload.
[[nodiscard]] std::array<std::uint8_t, kKSUIDBytes> KSUIDBytes(std::int64_t unixSeconds,
                                                             const std::array<std::uint8_t, 16>& payload);

}  // namespace lumo::idext
