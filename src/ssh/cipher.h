// Packet protection for one direction: the algorithm table (name, key and IV sizes, factory)
// and the PacketCipher interface that the packet codec drives. A PacketCipher works in place on
// one whole binary packet, `uint32 length || padding_length || payload || padding`, and writes or
// checks the trailing MAC/tag separately. Tags are compared in constant time; on a bad tag nothing
// decrypted may be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "ssh/ossl.h"
#include "ssh/wire.h"

namespace lumo::ssh {

inline constexpr std::string_view kErrMac = "ssh-mac";  // a MAC or tag did not verify

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;

  // Padding aligns the packet to this many bytes.
  [[nodiscard]] virtual std::size_t BlockSize() const = 0;
  [[nodiscard]] virtual std::size_t TagSize() const = 0;
  // True when the 4 length bytes count in the aligned span (no cipher, CTR with plain HMAC);
  // EtM and AEAD modes align only what follows the length.
  [[nodiscard]] virtual bool AlignsLength() const = 0;
  // Bytes needed to learn the length: 4, or a whole block when the length is encrypted by a
  // block-wise mode.
  [[nodiscard]] virtual std::size_t LengthPeekSize() const { return 4; }

  // The packet length from the first LengthPeekSize() bytes. Called once per packet; it may
  // decrypt `head` in place (CTR), which Open() then accounts for. The result is unauthenticated.
  [[nodiscard]] virtual std::uint32_t DecryptLength(std::uint32_t seq, std::span<std::uint8_t> head) = 0;
  // Encrypts `packet` in place and writes TagSize() bytes to `tag`.
  [[nodiscard]] virtual core::Status Seal(std::uint32_t seq, std::span<std::uint8_t> packet,
                                          std::span<std::uint8_t> tag) = 0;
  // Seal() for a packet whose bytes [at, at + source.size()) are still in `source`: a stream mode
  // encrypts them from there into the packet, so bulk data is written once rather than copied
  // and then encrypted in place. The default copies them in first.
  [[nodiscard]] virtual core::Status SealFrom(std::uint32_t seq, std::span<std::uint8_t> packet, std::size_t at,
                                              ByteView source, std::span<std::uint8_t> tag);
  // Verifies `tag` and decrypts `packet` in place; fails with kind kErrMac on a bad tag.
  [[nodiscard]] virtual core::Status Open(std::uint32_t seq, std::span<std::uint8_t> packet,
                                          std::span<const std::uint8_t> tag) = 0;
  // Open() into `out` (as large as `packet`, whose bytes stay as they are). Only where
  // OpensOutOfPlace() is this one pass; the default copies and opens in place.
  [[nodiscard]] virtual bool OpensOutOfPlace() const { return false; }
  [[nodiscard]] virtual core::Status OpenTo(std::uint32_t seq, ByteView packet, std::span<std::uint8_t> out,
                                            std::span<const std::uint8_t> tag);
};

struct MacInfo {
  std::string_view name;
  std::size_t keySize;
  bool encryptThenMac;
};

struct CipherKeys {
  SecretBytes key;
  SecretBytes iv;
  SecretBytes macKey;
};

enum class CipherRole { kSeal, kOpen };

struct CipherInfo {
  std::string_view name;
  std::size_t keySize;
  std::size_t ivSize;
  bool aead;  // carries its own tag: no MAC is negotiated
  core::Result<std::unique_ptr<PacketCipher>> (*make)(CipherRole, const CipherKeys&, const MacInfo*);
};

// Every cipher and MAC we implement, in no particular order.
[[nodiscard]] std::span<const CipherInfo> CipherTable();
[[nodiscard]] std::span<const MacInfo> MacTable();
[[nodiscard]] const CipherInfo* FindCipher(std::string_view name);
[[nodiscard]] const MacInfo* FindMac(std::string_view name);

// The state before the first NEWKEYS: no encryption, 8-byte alignment, no MAC.
[[nodiscard]] std::unique_ptr<PacketCipher> MakePlainCipher();

// Factories behind the table entries.
core::Result<std::unique_ptr<PacketCipher>> MakeAesGcm(CipherRole role, const CipherKeys& keys, const MacInfo*);
core::Result<std::unique_ptr<PacketCipher>> MakeChachaPoly(CipherRole role, const CipherKeys& keys, const MacInfo*);
core::Result<std::unique_ptr<PacketCipher>> MakeAesCtrHmac(CipherRole role, const CipherKeys& keys, const MacInfo* mac);

// Test-only: a cipher that accepts any tag lets fuzzers reach the code behind the check.
void SetAcceptAnyTagForFuzzing(bool on);
[[nodiscard]] bool AcceptAnyTagForFuzzing();

}  // namespace lumo::ssh
