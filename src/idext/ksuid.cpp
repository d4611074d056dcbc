#include "idext/ksuid.h"

#include <chrono>
#include <random>

#include <openssl/rand.h>

namespace lumo::idext {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

}  // namespace

std::array<std::uint8_t, kKSUIDBytes> KSUIDBytes(std::int64_t unixSeconds, const std::array<std::uint8_t, 16>& payload) {
  const auto ts = static_cast<std::uint32_t>(unixSeconds - kKSUIDEpochUnixSeconds);
  std::array<std::uint8_t, kKSUIDBytes> raw{};
  raw[0] = static_cast<std::uint8_t>(ts >> 24);
  raw[1] = static_cast<std::uint8_t>(ts >> 16);
  raw[2] = static_cast<std::uint8_t>(ts >> 8);
  raw[3] = static_cast<std::uint8_t>(ts);
  for (std::size_t i = 0; i < payload.size(); ++i) raw[4 + i] = payload[i];
  return raw;
}

std::string FormatKSUID(const std::array<std::uint8_t, kKSUIDBytes>& raw) {
  // Long division of the 160-bit big-endian number by 62, one 32-bit word at a time.
  std::array<std::uint32_t, 5> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<std::uint32_t>(raw[4 * i]) << 24 | static_cast<std::uint32_t>(raw[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(raw[4 * i + 2]) << 8 | raw[4 * i + 3];
  }
  std::string out(kKSUIDTextLength, '0');
  for (std::size_t pos = kKSUIDTextLength; pos-- > 0;) {
    std::uint64_t remainder = 0;
    for (auto& word : words) {
      const std::uint64_t value = remainder << 32 | word;
      word = static_cast<std::uint32_t>(value / 62);
      remainder = value % 62;
    }
    out[pos] = kAlphabet[remainder];
  }
  return out;
}

std::string KSUID() {
  std::array<std::uint8_t, 16> payload{};
  if (RAND_bytes(payload.data(), static_cast<int>(payload.size())) != 1) {
    // The OpenSSL generator fails only when the system gives it no entropy; the kernel's
    // source through random_device is the next best thing for an id that must not repeat.
    std::random_device device;
    for (auto& b : payload) b = static_cast<std::uint8_t>(device());
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return FormatKSUID(KSUIDBytes(now.count(), payload));
}

}  // namespace lumo::idext
