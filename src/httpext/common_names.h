// CommonName finds the canonical form of a field name that heads carry again and again
// ("Content-Type", or "ETag" for "Etag") without working it out letter by letter; and it
// marks the names that decide how a message is framed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumo::httpext {

enum class Framing : std::uint8_t { kNone, kLength, kCoding, kConnection };

struct CommonName {
  constexpr CommonName(std::string_view canonical, Framing f = Framing::kNone)
      : spelling(canonical), name(canonical), framing(f) {}
  // A spelling that senders use often although it is not the canonical one.
  constexpr CommonName(std::string_view sent, std::string_view canonical) : spelling(sent), name(canonical) {}

  std::string_view spelling;  // as it arrives
  std::string_view name;      // canonical
  Framing framing = Framing::kNone;
};

namespace common_names_detail {

inline constexpr CommonName kNames[] = {
    {"Accept"}, {"Accept-Charset"}, {"Accept-Encoding"}, {"Accept-Language"}, {"Accept-Ranges"},
    {"Access-Control-Allow-Origin"}, {"Age"}, {"Allow"}, {"Authorization"}, {"Cache-Control"},
    {"Connection", Framing::kConnection}, {"Content-Disposition"}, {"Content-Encoding"}, {"Content-Language"},
    {"Content-Length", Framing::kLength}, {"Content-Range"}, {"Content-Security-Policy"}, {"Content-Type"},
    {"Cookie"}, {"Date"}, {"Dnt"}, {"Etag"}, {"Expect"}, {"Expires"}, {"Forwarded"}, {"Host"},
    {"If-Match"}, {"If-Modified-Since"}, {"If-None-Match"}, {"If-Range"}, {"If-Unmodified-Since"},
    {"Keep-Alive"}, {"Last-Modified"}, {"Link"}, {"Location"}, {"Origin"}, {"Pragma"},
    {"Proxy-Connection", Framing::kConnection}, {"Range"}, {"Referer"}, {"Retry-After"}, {"Server"},
    {"Set-Cookie"}, {"Strict-Transport-Security"}, {"Te"}, {"Trailer"},
    {"Transfer-Encoding", Framing::kCoding}, {"Upgrade"}, {"Upgrade-Insecure-Requests"}, {"User-Agent"},
    {"Vary"}, {"Via"}, {"Www-Authenticate"}, {"X-Content-Type-Options"}, {"X-Forwarded-For"},
    {"X-Forwarded-Host"}, {"X-Forwarded-Proto"}, {"X-Frame-Options"}, {"X-Real-Ip"}, {"X-Request-Id"},
    {"X-Requested-With"}, {"ETag", "Etag"}, {"WWW-Authenticate", "Www-Authenticate"}, {"X-Real-IP", "X-Real-Ip"},
    {"X-Request-ID", "X-Request-Id"}, {"DNT", "Dnt"}, {"Sec-WebSocket-Key", "Sec-Websocket-Key"},
    {"Sec-WebSocket-Version", "Sec-Websocket-Version"}, {"Sec-WebSocket-Accept", "Sec-Websocket-Accept"},
    {"Sec-WebSocket-Extensions", "Sec-Websocket-Extensions"}, {"Sec-WebSocket-Protocol", "Sec-Websocket-Protocol"},
};
static_assert(std::size(kNames) < 128, "the slot table holds indexes below 256 and stays at most half full");

inline constexpr std::size_t kSlots = 256;  // a power of two, well above the names' count

constexpr std::size_t Hash(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(s[i])); };
  return (s.size() * 31 + byte(0) * 7 + byte(s.size() / 2) * 3 + byte(s.size() - 1)) & (kSlots - 1);
}

// Open addressing: each slot holds a name's index plus one, 0 when empty.
inline constexpr auto kSlotTable = [] {
  std::array<std::uint8_t, kSlots> slots{};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    std::size_t h = Hash(kNames[i].spelling);
    while (slots[h] != 0) h = (h + 1) & (kSlots - 1);
    slots[h] = static_cast<std::uint8_t>(i + 1);
  }
  return slots;
}();

}  // namespace common_names_detail

// FindCommonName gives the entry spelled exactly as text, byte for byte.
inline const CommonName* FindCommonName(std::string_view text) {
  using namespace common_names_detail;
  if (text.empty()) return nullptr;
  for (std::size_t h = Hash(text); kSlotTable[h] != 0; h = (h + 1) & (kSlots - 1)) {
    const CommonName& entry = kNames[kSlotTable[h] - 1];
    if (entry.spelling == text) return &entry;
  }
  return nullptr;
}

}  // namespace lumo::httpext
