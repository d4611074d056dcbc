#include "idext/ksuid.h"

#include <gtest/gtest.h>

#include <set>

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
