#include "idext/ksuid.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace lumo::idext {
namespace {

std::array<std::uint8_t, kKSUIDBytes> FromHex(std::string_view hex) {
  std::array<std::uint8_t, kKSUIDBytes> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return raw;
}

TEST(KSUID, KnownValues) {
  EXPECT_EQ(FormatKSUID({}), "000000000000000000000000000");
  EXPECT_EQ(FormatKSUID(FromHex("0000000000000000000000000000000000000001")), "000000000000000000000000001");
  EXPECT_EQ(FormatKSUID(FromHex("0669F7EFB5A1CD34B5F99D1154FB6853345C9735")), "0ujtsYcgvSTl8PAuAdqWYSMnLOv");
  EXPECT_EQ(FormatKSUID(FromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  // Computed with Python's integers: 62 itself, a value across a five-digit group, and two
  // random ones.
  EXPECT_EQ(FormatKSUID(FromHex("000000000000000000000000000000000000003E")), "000000000000000000000000010");
  EXPECT_EQ(FormatKSUID(FromHex("00000000000000000000000000000000003D08FF")), "00000000000000000000000Gma7");
  EXPECT_EQ(FormatKSUID(FromHex("A54DCA182530BB1D6D132CDED6237B2ED91E3F72")), "NaLRdJSf1VOvUN8qO65VJrsLAnK");
  EXPECT_EQ(FormatKSUID(FromHex("1FCB1971174494D6493C9D5C3460BE31201E69FE")), "4XFwHMyeECErBA4VQJ7kxf5lAYY");
}

// ReferenceText is the schoolbook conversion: the 20 bytes divided by 62 one byte at a time, 27
// times, each remainder a digit from the right.
std::string ReferenceText(std::array<std::uint8_t, kKSUIDBytes> raw) {
  constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string text(kKSUIDTextLength, '?');
  for (std::size_t digit = kKSUIDTextLength; digit-- > 0;) {
    unsigned remainder = 0;
    for (auto& byte : raw) {
      const unsigned value = remainder << 8 | byte;
      byte = static_cast<std::uint8_t>(value / 62);
      remainder = value % 62;
    }
    text[digit] = kDigits[remainder];
  }
  return text;
}

// PowerOf62 gives 62^k as 20 big-endian bytes (k up to 26), plus delta (+1 or -1, or 0).
std::array<std::uint8_t, kKSUIDBytes> PowerOf62(int k, int delta) {
  std::array<std::uint8_t, kKSUIDBytes> raw{};
  raw.back() = 1;
  for (int i = 0; i < k; ++i) {
    unsigned carry = 0;
    for (std::size_t j = raw.size(); j-- > 0;) {
      const unsigned value = raw[j] * 62u + carry;
      raw[j] = static_cast<std::uint8_t>(value);
      carry = value >> 8;
    }
  }
  for (std::size_t j = raw.size(); delta != 0 && j-- > 0;) {
    // Add or subtract one with the carry or borrow running left.
    const std::uint8_t before = raw[j];
    raw[j] = static_cast<std::uint8_t>(before + delta);
    if ((delta > 0 && raw[j] != 0) || (delta < 0 && before != 0)) break;
  }
  return raw;
}

TEST(KSUID, TextMatchesTheSchoolbookDivision) {
  std::vector<std::array<std::uint8_t, kKSUIDBytes>> cases;
  std::array<std::uint8_t, kKSUIDBytes> raw{};
  cases.push_back(raw);
  raw.fill(0xFF);
  cases.push_back(raw);
  // Each single bit, and each run of ones from the right: every word's edge.
  for (int bit = 0; bit < 160; ++bit) {
    std::array<std::uint8_t, kKSUIDBytes> one{};
    one[19 - bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    cases.push_back(one);
    std::array<std::uint8_t, kKSUIDBytes> ones{};
    for (int b = 0; b <= bit; ++b) ones[19 - b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    cases.push_back(ones);
  }
  // Around each power of 62 the conversion's groups carry over.
  for (int k = 1; k <= 26; ++k) {
    for (int delta : {-1, 0, 1}) cases.push_back(PowerOf62(k, delta));
  }
  std::mt19937_64 random(20261218);
  for (int i = 0; i < 100'000; ++i) {
    for (auto& byte : raw) byte = static_cast<std::uint8_t>(random());
    // Some with leading or trailing zero words too.
    if (i % 4 == 1) std::fill(raw.begin(), raw.begin() + static_cast<long>(random() % 20), 0);
    if (i % 4 == 2) std::fill(raw.end() - static_cast<long>(random() % 20), raw.end(), 0);
    cases.push_back(raw);
  }
  for (const auto& c : cases) {
    ASSERT_EQ(FormatKSUID(c), ReferenceText(c)) << ::testing::PrintToString(c);
  }
}

TEST(KSUID, TimestampIsSecondsSinceTheKSUIDEpochBigEndian) {
  const std::array<std::uint8_t, 16> payload{};
  auto raw = KSUIDBytes(kKSUIDEpochUnixSeconds + 0x01020304, payload);
  EXPECT_EQ(raw[0], 1);
  EXPECT_EQ(raw[1], 2);
  EXPECT_EQ(raw[2], 3);
  EXPECT_EQ(raw[3], 4);
}

TEST(KSUID, LaterSecondsSortLaterWhateverThePayload) {
  std::array<std::uint8_t, 16> high{}, low{};
  high.fill(0xFF);
  const std::int64_t now = 1'700'000'000;
  EXPECT_LT(FormatKSUID(KSUIDBytes(now, high)), FormatKSUID(KSUIDBytes(now + 1, low)));
}

TEST(KSUID, NewIdsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  const std::string previous = FormatKSUID(KSUIDBytes(std::time(nullptr) - 1, {}));
  for (int i = 0; i < 1000; ++i) {  // many pools' worth
    const std::string id = KSUID();
    ASSERT_EQ(id.size(), kKSUIDTextLength);
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"), std::string::npos);
    EXPECT_GT(id, previous);  // made after the previous second
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace lumo::idext
