// aes128-ctr / aes256-ctr (RFC 4344) with hmac-sha2-256 (RFC 6668) or its encrypt-then-MAC form
// (PROTOCOL "Encrypt-then-MAC"). The CTR keystream runs on across packets. With plain HMAC the
// length is encrypted, so the first block is decrypted before the rest has arrived; EtM leaves
// the length clear and checks the MAC before decrypting anything.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "ssh/cipher.h"

namespace lumo::ssh {
namespace {

constexpr std::size_t kAesBlockBytes = 16;
constexpr std::size_t kHmacSha256Bytes = 32;

const EVP_CIPHER* FetchCtr(std::size_t keySize) {
  // Each static is fetched on the first call and kept for the life of the process. A failed fetch
  // leaves a null that MakeAesCtrHmac tests for.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  // Any size other than 16 selects AES-256, so the caller must have limited the key to 16 or 32
  // bytes first.
  return keySize == 16 ? aes128 : aes256;
}

EVP_MAC* FetchHmac() {
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return hmac;
}

class AesCtrHmac final : public PacketCipher {
 public:
  AesCtrHmac(Ossl<EVP_CIPHER_CTX> ctx, Ossl<EVP_MAC_CTX> mac, bool etm)
      : ctx_(std::move(ctx)), mac_(std::move(mac)), etm_(etm) {}

  std::size_t BlockSize() const override { return kAesBlockBytes; }
  std::size_t TagSize() const override { return kHmacSha256Bytes; }
  // With plain HMAC the length field is encrypted with the rest and counts towards block
  // alignment. With EtM it stays outside the ciphertext and does not.
  bool AlignsLength() const override { return !etm_; }
  std::size_t LengthPeekSize() const override { return etm_ ? 4 : kAesBlockBytes; }

  // In plain HMAC mode this uses up 16 bytes of keystream and decrypts the head in place, so it
  // must run exactly once per packet, before Open. The head must hold LengthPeekSize() bytes. A
  // cipher failure is reported as length 0.
  std::uint32_t DecryptLength(std::uint32_t, std::span<std::uint8_t> head) override {
    if (!etm_ && !Crypt(head.data(), kAesBlockBytes)) return 0;
    return GetU32(head.data());
  }

  // The operand order is the protocol order: EtM encrypts and then MACs the ciphertext, while
  // plain HMAC must MAC the plaintext before Crypt overwrites it. For a 36-byte packet EtM
  // encrypts 32 bytes and plain HMAC all 36, and both MAC the full 36.
  core::Status Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) override {
    bool ok = etm_ ? Crypt(packet.data() + 4, packet.size() - 4) && Mac(seq, packet, tag.data())
                   : Mac(seq, packet, tag.data()) && Crypt(packet.data(), packet.size());
    if (!ok) return std::unexpected(OsslError("aes-ctr seal"));
    return {};
  }

  core::Status Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> tag) override {
    std::uint8_t expected[kHmacSha256Bytes];
    if (etm_) {
      if (!Mac(seq, packet, expected)) return std::unexpected(OsslError("aes-ctr open"));
      // A mismatch returns before Crypt, so the packet is still ciphertext and the keystream has
      // not moved.
      if (CRYPTO_memcmp(expected, tag.data(), kHmacSha256Bytes) != 0 && !AcceptAnyTagForFuzzing())
        return core::Fail("message authentication failed", kErrMac);
      if (!Crypt(packet.data() + 4, packet.size() - 4)) return std::unexpected(OsslError("aes-ctr open"));
      return {};
    }
    // The first block was decrypted by DecryptLength.
    if (!Crypt(packet.data() + kAesBlockBytes, packet.size() - kAesBlockBytes) || !Mac(seq, packet, expected))
      return std::unexpected(OsslError("aes-ctr open"));
    // Here the MAC covers plaintext, so the packet is already decrypted when the tag is compared.
    // On failure the caller must not use its contents.
    if (CRYPTO_memcmp(expected, tag.data(), kHmacSha256Bytes) != 0 && !AcceptAnyTagForFuzzing())
      return core::Fail("message authentication failed", kErrMac);
    return {};
  }

 private:
  // CTR encrypts and decrypts by the same XOR, so both directions share this. The context
  // remembers its keystream position, so every byte must pass through once and in order.
  bool Crypt(std::uint8_t* data, std::size_t len) {
    int n = 0;
    return EVP_CipherUpdate(ctx_.get(), data, &n, data, static_cast<int>(len)) == 1;
  }

  // The sequence number is fed in ahead of the packet but is not part of it, so both ends must
  // count packets alike or the tags differ.
  bool Mac(std::uint32_t seq, std::span<const std::uint8_t> packet, std::uint8_t* out) {
    std::uint8_t seqBytes[4];
    PutU32(seqBytes, seq);
    std::size_t n = 0;
    // A null key re-initialises HMAC with the key set at creation.
    return EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_.get(), seqBytes, 4) == 1 &&
           EVP_MAC_update(mac_.get(), packet.data(), packet.size()) == 1 &&
           EVP_MAC_final(mac_.get(), out, &n, kHmacSha256Bytes) == 1 && n == kHmacSha256Bytes;
  }

  Ossl<EVP_CIPHER_CTX> ctx_;
  Ossl<EVP_MAC_CTX> mac_;
  bool etm_;
};

}  // namespace

core::Result<std::unique_ptr<PacketCipher>> MakeAesCtrHmac(CipherRole role, const CipherKeys& keys,
                                                           const MacSpec* mac) {
  if (!mac) return core::Fail("aes-ctr: no MAC negotiated");
  if ((keys.key.size() != 16 && keys.key.size() != 32) || keys.iv.size() != kAesBlockBytes ||
      keys.macKey.size() != mac->keySize)
    return core::Fail("aes-ctr: bad key, IV or MAC key size");
  Ossl<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  Ossl<EVP_MAC_CTX> macCtx(FetchHmac() ? EVP_MAC_CTX_new(FetchHmac()) : nullptr);
  // OSSL_PARAM wants a writable char pointer, hence the array. The 0 passed as its length makes
  // OpenSSL measure the string.
  char digest[] = "SHA2-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // The null checks come first because the calls after them use those pointers. Key and IV are
  // loaded only here, and later packets just continue the stream.
  if (!FetchCtr(keys.key.size()) || !ctx || !macCtx ||
      EVP_CipherInit_ex(ctx.get(), FetchCtr(keys.key.size()), nullptr, keys.key.data(), keys.iv.data(),
                        role == CipherRole::kSeal) != 1 ||
      EVP_MAC_init(macCtx.get(), keys.macKey.data(), keys.macKey.size(), params) != 1)
    return std::unexpected(OsslError("aes-ctr init"));
  return std::make_unique<AesCtrHmac>(std::move(ctx), std::move(macCtx), mac->encryptThenMac);
}

}  // namespace lumo::ssh
