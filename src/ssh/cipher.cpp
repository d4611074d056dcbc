/*
 * Supplies the lookup tables that map negotiated algorithm names to key sizes, IV sizes and
 * factories, plus the fallback paths of PacketCipher. A cipher that overrides neither SealFrom nor
 * OpenTo gets a copy followed by its own in-place Seal or Open. The finders return pointers into
 * constant tables, so the results stay valid for the whole run.
 */
#include "ssh/cipher.h"

#include <array>
#include <cstring>

namespace lumo::ssh {
namespace {

// One flag for the whole process; ChachaPoly consults it only after a tag mismatch.
bool acceptAnyTag = false;

class PlainCipher final : public PacketCipher {
 public:
  std::size_t BlockSize() const override { return 8; }
  std::size_t TagSize() const override { return 0; }
  bool AlignsLength() const override { return true; }
  // Leaves `head` unchanged, so Open() has no decrypted length to account for.
  std::uint32_t DecryptLength(std::uint32_t, std::span<std::uint8_t> head) override { return GetU32(head.data()); }
  core::Status Seal(std::uint32_t, std::span<std::uint8_t>, std::span<std::uint8_t>) override { return {}; }
  core::Status Open(std::uint32_t, std::span<std::uint8_t>, std::span<const std::uint8_t>) override { return {}; }
};

// Sizes from RFC 5647 / PROTOCOL (GCM: 12-byte IV), PROTOCOL.chacha20poly1305 (64-byte key),
// RFC 4344 (CTR: block-sized IV).
constexpr std::array kCiphers{
    CipherInfo{"aes128-gcm@openssh.com", 16, 12, true, &MakeAesGcm},
    CipherInfo{"aes256-gcm@openssh.com", 32, 12, true, &MakeAesGcm},
    CipherInfo{"chacha20-poly1305@openssh.com", 64, 0, true, &MakeChachaPoly},
    CipherInfo{"aes128-ctr", 16, 16, false, &MakeAesCtrHmac},
    CipherInfo{"aes256-ctr", 32, 16, false, &MakeAesCtrHmac},
};

constexpr std::array kMacs{
    MacInfo{"hmac-sha2-256-etm@openssh.com", 32, true},
    MacInfo{"hmac-sha2-256", 32, false},
};

}  // namespace

std::span<const CipherInfo> CipherTable() { return kCiphers; }
std::span<const MacInfo> MacTable() { return kMacs; }

const CipherInfo* FindCipher(std::string_view name) {
  for (const auto& c : kCiphers)
    if (c.name == name) return &c;
  return nullptr;
}

const MacInfo* FindMac(std::string_view name) {
  for (const auto& m : kMacs)
    if (m.name == name) return &m;
  return nullptr;
}

core::Status PacketCipher::SealFrom(std::uint32_t seq, std::span<std::uint8_t> packet, std::size_t at, ByteView source,
                                    std::span<std::uint8_t> tag) {
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes. With
  // `at` 14 and 100 source bytes, this fills packet bytes 14 to 113.
  if (!source.empty()) std::memcpy(packet.data() + at, source.data(), source.size());
  return Seal(seq, packet, tag);
}

core::Status PacketCipher::OpenTo(std::uint32_t seq, ByteView packet, std::span<std::uint8_t> out,
                                  std::span<const std::uint8_t> tag) {
  // The buffers must not overlap. `out` must match `packet` in size, since Open() takes all of
  // `out` as the packet.
  std::memcpy(out.data(), packet.data(), packet.size());
  return Open(seq, out, tag);
}

std::unique_ptr<PacketCipher> MakePlainCipher() { return std::make_unique<PlainCipher>(); }

void SetAcceptAnyTagForFuzzing(bool on) { acceptAnyTag = on; }
bool AcceptAnyTagForFuzzing() { return acceptAnyTag; }

}  // namespace lumo::ssh
