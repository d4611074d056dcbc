// chacha20-poly1305@openssh.com (PROTOCOL.chacha20poly1305). Not OpenSSL's RFC 8439 AEAD, which
// is a different construction. Key bytes 0-31 are K_2 (payload and Poly1305 key), 32-63 are K_1
// (length only); the nonce is the sequence number. EVP_chacha20's 16-byte IV is a 32-bit
// little-endian block counter and a 96-bit nonce, so LE64(counter) || BE64(seq) gives the
// original 64/64-bit layout that OpenSSH uses.
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "ssh/cipher.h"

namespace lumo::ssh {
namespace {

constexpr std::size_t kPolyKeyBytes = 32;
constexpr std::size_t kPolyTagBytes = 16;

const EVP_CIPHER* FetchChacha() {
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return chacha;
}

EVP_MAC* FetchPoly1305() {
  static EVP_MAC* poly = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return poly;
}

void MakeIv(std::uint8_t iv[16], std::uint64_t counter, std::uint32_t seq) {
  for (int i = 0; i < 8; ++i) iv[i] = std::uint8_t(counter >> (8 * i));
  std::memset(iv + 8, 0, 4);
  PutU32(iv + 12, seq);
}

class ChachaPoly final : public PacketCipher {
 public:
  ChachaPoly(Ossl<EVP_CIPHER_CTX> main, Ossl<EVP_CIPHER_CTX> header, Ossl<EVP_MAC_CTX> mac)
      : main_(std::move(main)), header_(std::move(header)), mac_(std::move(mac)) {}

  std::size_t BlockSize() const override { return 8; }
  std::size_t TagSize() const override { return kPolyTagBytes; }
  bool AlignsLength() const override { return false; }

  std::uint32_t DecryptLength(std::uint32_t seq, std::span<std::uint8_t> head) override {
    std::uint8_t plain[4];
    if (!Crypt(header_.get(), 0, seq, head.data(), plain, 4)) return 0;  // 0 fails the length check
    return GetU32(plain);
  }

  core::Status Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) override {
    return SealFrom(seq, packet, packet.size(), {}, tag);
  }

  core::Status SealFrom(std::uint32_t seq, std::span<std::uint8_t> packet, std::size_t at, ByteView source,
                        std::span<std::uint8_t> tag) override {
    std::uint8_t* p = packet.data();
    const std::size_t end = at + source.size();
    if (!Crypt(header_.get(), 0, seq, p, p, 4) || !Crypt(main_.get(), 1, seq, p + 4, p + 4, at - 4) ||
        !More(main_.get(), source.data(), p + at, source.size()) ||
        !More(main_.get(), p + end, p + end, packet.size() - end) || !Poly(seq, packet, tag.data()))
      return std::unexpected(OsslError("chacha20-poly1305 seal"));
    return {};
  }

  core::Status Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> tag) override {
    return OpenTo(seq, packet, packet, tag);
  }

  bool OpensOutOfPlace() const override { return true; }

  core::Status OpenTo(std::uint32_t seq, ByteView packet, std::span<std::uint8_t> out,
                      std::span<const std::uint8_t> tag) override {
    return OpenWith(seq, packet, out, tag, nullptr);
  }

  core::Status OpenRouted(std::uint32_t seq, ByteView packet, std::span<std::uint8_t> out,
                          std::span<const std::uint8_t> tag, OpenRouter& router) override {
    return OpenWith(seq, packet, out, tag, &router);
  }

 private:
  core::Status OpenWith(std::uint32_t seq, ByteView packet, std::span<std::uint8_t> out,
                        std::span<const std::uint8_t> tag, OpenRouter* router) {
    std::uint8_t expected[kPolyTagBytes];
    if (!Poly(seq, packet, expected)) return std::unexpected(OsslError("chacha20-poly1305 open"));
    if (CRYPTO_memcmp(expected, tag.data(), kPolyTagBytes) != 0 && !AcceptAnyTagForFuzzing())
      return core::Fail("message authentication failed", kErrMac);
    if (!Crypt(header_.get(), 0, seq, packet.data(), out.data(), 4) || !Start(main_.get(), 1, seq))
      return std::unexpected(OsslError("chacha20-poly1305 open"));
    auto more = [this](const std::uint8_t* from, std::uint8_t* to, std::size_t len) {
      return More(main_.get(), from, to, len);
    };
    return DecryptInPieces(packet, out, router, more);
  }

  // Sets ctx's keystream to the packet's, from the 64-byte block `counter` on.
  static bool Start(EVP_CIPHER_CTX* ctx, std::uint64_t counter, std::uint32_t seq) {
    std::uint8_t iv[16];
    MakeIv(iv, counter, seq);
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1;
  }

  static bool Crypt(EVP_CIPHER_CTX* ctx, std::uint64_t counter, std::uint32_t seq, const std::uint8_t* in,
                    std::uint8_t* out, std::size_t len) {
    return Start(ctx, counter, seq) && More(ctx, in, out, len);
  }

  // Continues the keystream of the last Start() on ctx.
  static bool More(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    int n = 0;
    return len == 0 || EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1;
  }

  // Poly1305 keyed with the first 32 keystream bytes of K_2 at counter 0, over the whole
  // encrypted packet, without RFC 8439's padding and length block.
  bool Poly(std::uint32_t seq, std::span<const std::uint8_t> packet, std::uint8_t* tag) {
    std::uint8_t polyKey[kPolyKeyBytes] = {};
    bool ok = Crypt(main_.get(), 0, seq, polyKey, polyKey, kPolyKeyBytes);
    std::size_t n = 0;
    ok = ok && EVP_MAC_init(mac_.get(), polyKey, kPolyKeyBytes, nullptr) == 1 &&
         EVP_MAC_update(mac_.get(), packet.data(), packet.size()) == 1 &&
         EVP_MAC_final(mac_.get(), tag, &n, kPolyTagBytes) == 1 && n == kPolyTagBytes;
    OPENSSL_cleanse(polyKey, sizeof polyKey);
    return ok;
  }

  Ossl<EVP_CIPHER_CTX> main_;    // K_2
  Ossl<EVP_CIPHER_CTX> header_;  // K_1
  Ossl<EVP_MAC_CTX> mac_;
};

}  // namespace

core::Result<std::unique_ptr<PacketCipher>> MakeChachaPoly(CipherRole, const CipherKeys& keys, const MacInfo*) {
  if (keys.key.size() != 64) return core::Fail("chacha20-poly1305: bad key size");
  // Always "encrypt": a stream cipher's keystream XOR is the same both ways.
  Ossl<EVP_CIPHER_CTX> main(EVP_CIPHER_CTX_new());
  Ossl<EVP_CIPHER_CTX> header(EVP_CIPHER_CTX_new());
  Ossl<EVP_MAC_CTX> mac(FetchPoly1305() ? EVP_MAC_CTX_new(FetchPoly1305()) : nullptr);
  if (!FetchChacha() || !main || !header || !mac ||
      EVP_CipherInit_ex(main.get(), FetchChacha(), nullptr, keys.key.data(), nullptr, 1) != 1 ||
      EVP_CipherInit_ex(header.get(), FetchChacha(), nullptr, keys.key.data() + 32, nullptr, 1) != 1)
    return std::unexpected(OsslError("chacha20-poly1305 init"));
  return std::make_unique<ChachaPoly>(std::move(main), std::move(header), std::move(mac));
}

}  // namespace lumo::ssh
