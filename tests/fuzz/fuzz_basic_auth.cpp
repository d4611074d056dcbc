// Input: an Authorization value. Credentials read from it must survive a round trip
// through the standard encoding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "front/basic_auth.h"

namespace {

// Padded Base64 in the standard alphabet. Three bytes form one 24-bit number that is cut into four
// 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46 and so "TWFu". The casts through uint8_t
// stop bytes from 0x80 up from spreading their sign over the other bits.
std::string EncodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned n = (unsigned(std::uint8_t(in[i])) << 16) | (unsigned(std::uint8_t(in[i + 1])) << 8) |
                       std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  // A single leftover byte fills one index and the top two bits of the next, so "M" gives "TQ==";
  // two leftover bytes fill three indexes, so "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    const unsigned n = unsigned(std::uint8_t(in[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned n = (unsigned(std::uint8_t(in[i])) << 16) | (unsigned(std::uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto credentials = lumo::front::ParseBasicAuth(in);
  if (credentials) {
    // The first colon ends the name, so a name holding one would split elsewhere on the second
    // pass. The password may hold colons.
    if (credentials->first.find(':') != std::string::npos) std::abort();
    const auto again = lumo::front::ParseBasicAuth("Basic " + EncodeBase64(credentials->first + ":" + credentials->second));
    if (again != credentials) std::abort();
  }
  // The same input is also tried as bare Base64. Decoded bytes are compared, not the encoded text.
  if (auto decoded = lumo::front::DecodeBase64(in)) {
    if (lumo::front::DecodeBase64(EncodeBase64(*decoded)) != decoded) std::abort();
  }
  return 0;
}
