#include "idext/ksuid.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <random>
#include <span>
#include <utility>

#include <openssl/rand.h>

namespace lumo::idext {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kPoolIds = 256;

__extension__ using Uint128 = unsigned __int128;

// 62^10, shifted so that its top bit is set, and the reciprocal of the shifted divisor as in
// Moeller and Granlund's division by invariant integers.
constexpr std::uint64_t kFiveDigits = 62 * 62 * 62 * 62 * 62;
constexpr std::uint64_t kTenDigits = kFiveDigits * kFiveDigits;
constexpr int kTenDigitsShift = std::countl_zero(kTenDigits);
constexpr std::uint64_t kTenDigitsNormal = kTenDigits << kTenDigitsShift;
constexpr auto kTenDigitsReciprocal =
    static_cast<std::uint64_t>(~Uint128{0} / kTenDigitsNormal - (Uint128{1} << 64));
static_assert(kTenDigitsShift > 0);

// DivideByTenDigits divides rest * 2^64 + low by 62^10, rest being below it: gives the
// quotient and leaves the remainder in rest.
std::uint64_t DivideByTenDigits(std::uint64_t& rest, std::uint64_t low) {
  const std::uint64_t n1 = rest << kTenDigitsShift | low >> (64 - kTenDigitsShift);
  const std::uint64_t n0 = low << kTenDigitsShift;
  const Uint128 estimate = Uint128{kTenDigitsReciprocal} * n1 + (Uint128{n1} << 64 | n0);
  std::uint64_t quotient = static_cast<std::uint64_t>(estimate >> 64) + 1;
  std::uint64_t remainder = n0 - quotient * kTenDigitsNormal;
  if (remainder > static_cast<std::uint64_t>(estimate)) {
    --quotient;
    remainder += kTenDigitsNormal;
  }
  if (remainder >= kTenDigitsNormal) {
    ++quotient;
    remainder -= kTenDigitsNormal;
  }
  rest = remainder >> kTenDigitsShift;
  return quotient;
}

std::uint64_t ReadBigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// PutDigits writes the Count last base-62 digits of value, below 2^30, before end. The division
// by 62 is a multiplication by 2^36/62 rounded up, 60/62 above it: exact while value * 60 < 2^36.
template <int Count>
void PutDigits(char* end, std::uint32_t value) {
  constexpr std::uint64_t kInverse62 = (std::uint64_t{1} << 36) / 62 + 1;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((*(end - 1 - static_cast<std::ptrdiff_t>(I)) = kAlphabet[value - static_cast<std::uint32_t>(value * kInverse62 >> 36) * 62],
      value = static_cast<std::uint32_t>(value * kInverse62 >> 36)),
     ...);
  }(std::make_index_sequence<Count>());
}

// PutTenDigits writes value, below 62^10 (or below 62^7 with Count 7), as Count digits before end.
template <int Count = 10>
void PutTenDigits(char* end, std::uint64_t value) {
  const auto high = static_cast<std::uint32_t>(value / kFiveDigits);
  PutDigits<5>(end, static_cast<std::uint32_t>(value - high * kFiveDigits));
  PutDigits<Count - 5>(end - 5, high);
}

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
  // The 160-bit number is a 32-bit word and two 64-bit ones. Three divisions by 62^10, each
  // by a multiplication with its reciprocal, leave two ten-digit remainders and a quotient
  // below 62^7: the id's last ten, middle ten and first seven digits.
  std::uint64_t rest = std::uint64_t{raw[0]} << 24 | std::uint64_t{raw[1]} << 16 | std::uint64_t{raw[2]} << 8 | raw[3];
  const std::uint64_t high = ReadBigEndian64(raw.data() + 4);
  const std::uint64_t low = ReadBigEndian64(raw.data() + 12);
  const std::uint64_t quotientHigh = DivideByTenDigits(rest, high);  // below 2^37
  const std::uint64_t quotientLow = DivideByTenDigits(rest, low);
  const std::uint64_t lastTen = rest;
  rest = quotientHigh;
  const std::uint64_t first = DivideByTenDigits(rest, quotientLow);  // below 2^41
  KSUIDText out;
  PutTenDigits(out.data() + 27, lastTen);
  PutTenDigits(out.data() + 17, rest);
  PutTenDigits<7>(out.data() + 7, first);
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
