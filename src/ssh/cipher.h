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

// Plaintext bytes after the length that an OpenRouter sees: the padding length, the message type
// and the two uint32 fields after it (for channel data: recipient channel and data length).
inline constexpr std::size_t kRouteHeadBytes = 10;

// One range of a packet's plaintext, bytes [at, at + to.size()), to be written to `to`.
struct Diversion {
  std::size_t at = 0;
  std::span<std::uint8_t> to;
};

// Chooses, from the start of a packet being opened, where one range of its plaintext goes
// instead of with the rest: channel data straight into the buffer of a reader waiting for it.
class OpenRouter {
 public:
  // `head`: the first kRouteHeadBytes of plaintext after the length, not yet authenticated.
  // An empty `to` diverts nothing.
  [[nodiscard]] virtual Diversion Route(ByteView head, std::size_t packetSize) = 0;

 protected:
  ~OpenRouter() = default;
};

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
  // OpenTo() where `router` may divert one range of the plaintext; `out` keeps stale bytes there.
  // As with OpenTo(), nothing written anywhere may be used unless it succeeds. Packets shorter
  // than 4 + kRouteHeadBytes, and modes that cannot decrypt in pieces, divert nothing.
  [[nodiscard]] virtual core::Status OpenRouted(std::uint32_t seq, ByteView packet, std::span<std::uint8_t> out,
                                                std::span<const std::uint8_t> tag, OpenRouter& /*router*/) {
    return OpenTo(seq, packet, out, tag);
  }

 protected:
  // For stream modes: decrypts the packet's bytes after the length into `out` (or, for the
  // range `router` chooses, into its target) with `more(in, out, length)`, which must continue
  // one keystream; without a router in one piece.
  template <class More>
  static core::Status DecryptInPieces(ByteView packet, std::span<std::uint8_t> out, OpenRouter* router, More&& more);
};

template <class More>
core::Status PacketCipher::DecryptInPieces(ByteView packet, std::span<std::uint8_t> out, OpenRouter* router,
                                           More&& more) {
  const std::uint8_t* in = packet.data();
  std::uint8_t* o = out.data();
  const std::size_t size = packet.size();
  const std::size_t headEnd = 4 + kRouteHeadBytes;
  if (!router || size < headEnd) {
    if (!more(in + 4, o + 4, size - 4)) return std::unexpected(OsslError("decrypt"));
    return {};
  }
  if (!more(in + 4, o + 4, kRouteHeadBytes)) return std::unexpected(OsslError("decrypt"));
  const Diversion d = router->Route(ByteView(o + 4, kRouteHeadBytes), size);
  if (d.to.empty()) {
    if (!more(in + headEnd, o + headEnd, size - headEnd)) return std::unexpected(OsslError("decrypt"));
    return {};
  }
  if (d.at < headEnd || d.at > size || d.to.size() > size - d.at)
    return core::Fail("diverted range outside the packet");
  const std::size_t end = d.at + d.to.size();
  if (!more(in + headEnd, o + headEnd, d.at - headEnd) || !more(in + d.at, d.to.data(), d.to.size()) ||
      !more(in + end, o + end, size - end))
    return std::unexpected(OsslError("decrypt"));
  return {};
}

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
