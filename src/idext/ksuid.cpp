#include "idext/ksuid.h"

#include <chrono>
#include <cstring>
#include <random>
#include <span>

#include <openssl/rand.h>

namespace lumo::idext {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kPoolIds = 256;

void FillRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  // The OpenSSL generator fails only when the system gives it no entropy; the kernel's
  // source through random_device is the next best thing for an id that must not repeat.
  std::random_device device;
  for (auto& b : out) b = static_cast<std::uint8_t>(device());
}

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

KSUIDText FormatKSUIDText(const std::array<std::uint8_t, kKSUIDBytes>& raw) {
  // Long division of the 160-bit big-endian number, one 32-bit word at a time, by 62^5 (which
  // leaves a remainder below 2^30): five digits per pass, six passes for 30 digits of which the
  // first three are always zero. Fixed counts let the compiler unroll: this runs for every request.
  // Each pass leaves the number below 2^160 / 62^(5 * passes), about 29.8 bits shorter, so its
  // leading words are known to be zero and skipped: after pass p, words before kFirstWord[p].
  constexpr std::uint32_t kFiveDigits = 62 * 62 * 62 * 62 * 62;
  constexpr int kGroups = 6;
  constexpr std::array<std::size_t, kGroups> kFirstWord{0, 0, 1, 2, 3, 4};
  static_assert(kGroups * 5 >= kKSUIDTextLength);
  std::array<std::uint32_t, 5> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<std::uint32_t>(raw[4 * i]) << 24 | static_cast<std::uint32_t>(raw[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(raw[4 * i + 2]) << 8 | raw[4 * i + 3];
  }
  std::array<char, kGroups * 5> digits;
  for (int group = kGroups - 1; group >= 0; --group) {
    std::uint64_t remainder = 0;
    for (std::size_t i = kFirstWord[kGroups - 1 - group]; i < words.size(); ++i) {
      const std::uint64_t value = remainder << 32 | words[i];
      words[i] = static_cast<std::uint32_t>(value / kFiveDigits);
      remainder = value % kFiveDigits;
    }
    auto rest = static_cast<std::uint32_t>(remainder);
    for (int digit = 4; digit >= 0; --digit) {
      const std::uint32_t quotient = rest / 62;
      digits[5 * group + digit] = kAlphabet[rest - quotient * 62];
      rest = quotient;
    }
  }
  KSUIDText out;
  std::memcpy(out.data(), digits.data() + digits.size() - out.size(), out.size());
  return out;
}

std::string FormatKSUID(const std::array<std::uint8_t, kKSUIDBytes>& raw) {
  const KSUIDText text = FormatKSUIDText(raw);
  return {text.begin(), text.end()};
}

KSUIDText NewKSUIDText() { return NewKSUIDText(std::chrono::system_clock::now()); }

KSUIDText NewKSUIDText(std::chrono::system_clock::time_point now) {
  // The generator's cost is mostly per call, not per byte: one call fills a thread's pool
  // for many ids.
  thread_local std::array<std::uint8_t, kPoolIds * 16> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    FillRandom(pool);
    used = 0;
  }
  std::array<std::uint8_t, 16> payload{};
  std::memcpy(payload.data(), pool.data() + used, payload.size());
  // Spent bytes are cleared, so no later id can repeat them.
  std::memset(pool.data() + used, 0, payload.size());
  used += payload.size();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  return FormatKSUIDText(KSUIDBytes(seconds.count(), payload));
}

std::string KSUID() {
  const KSUIDText text = NewKSUIDText();
  return {text.begin(), text.end()};
}

}  // namespace lumo::idext
