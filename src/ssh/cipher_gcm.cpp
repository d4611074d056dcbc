// aes128-gcm@openssh.com and aes256-gcm@openssh.com (RFC 5647 section 7, PROTOCOL "AES-GCM"):
// the clear length is the AAD, the IV is a 4-byte fixed field and an 8-byte big-endian counter
// that steps once per packet, independent of the sequence number.
#include <cstring>

#include <openssl/evp.h>

#include "ssh/cipher.h"

namespace lumo::ssh {
namespace {

constexpr std::size_t kGcmTagBytes = 16;
constexpr std::size_t kGcmIvBytes = 12;

const EVP_CIPHER* FetchGcm(std::size_t keySize) {
  // Fetched once: implicit fetches per packet are slow in OpenSSL 3.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return keySize == 16 ? aes128 : aes256;
}

class AesGcm final : public PacketCipher {
 public:
  AesGcm(Ossl<EVP_CIPHER_CTX> ctx, std::span<const std::uint8_t> iv) : ctx_(std::move(ctx)) {
    std::memcpy(iv_, iv.data(), kGcmIvBytes);
  }
  ~AesGcm() override { OPENSSL_cleanse(iv_, sizeof iv_); }

  std::size_t BlockSize() const override { return 16; }
  std::size_t TagSize() const override { return kGcmTagBytes; }
  bool AlignsLength() const override { return false; }
  std::uint32_t DecryptLength(std::uint32_t, std::span<std::uint8_t> head) override { return GetU32(head.data()); }

  core::Status Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) override {
    return SealFrom(seq, packet, packet.size(), {}, tag);
  }

  core::Status SealFrom(std::uint32_t, std::span<std::uint8_t> packet, std::size_t at, ByteView source,
                        std::span<std::uint8_t> tag) override {
    std::uint8_t* p = packet.data();
    const std::size_t end = at + source.size();
    int n = 0;
    // GCM is a stream mode: the pieces may end anywhere, and the tag covers them as one.
    auto update = [&](std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
      return len == 0 || EVP_CipherUpdate(ctx_.get(), out, &n, in, static_cast<int>(len)) == 1;
    };
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_, 1) != 1 || !update(nullptr, p, 4) ||
        !update(p + 4, p + 4, at - 4) || !update(p + at, source.data(), source.size()) ||
        !update(p + end, p + end, packet.size() - end) || EVP_CipherFinal_ex(ctx_.get(), p + packet.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagBytes, tag.data()) != 1)
      return std::unexpected(OsslError("aes-gcm seal"));
    StepCounter();
    return {};
  }

  core::Status Open(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<const std::uint8_t> tag) override {
    return OpenTo(seq, packet, packet, tag);
  }

  bool OpensOutOfPlace() const override { return true; }

  core::Status OpenTo(std::uint32_t, ByteView packet, std::span<std::uint8_t> out,
                      std::span<const std::uint8_t> tag) override {
    return OpenWith(packet, out, tag, nullptr);
  }

  core::Status OpenRouted(std::uint32_t, ByteView packet, std::span<std::uint8_t> out,
                          std::span<const std::uint8_t> tag, OpenRouter& router) override {
    return OpenWith(packet, out, tag, &router);
  }

 private:
  core::Status OpenWith(ByteView packet, std::span<std::uint8_t> out, std::span<const std::uint8_t> tag,
                        OpenRouter* router) {
    int n = 0;
    const std::uint8_t* in = packet.data();
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv_, 0) != 1 ||
        EVP_CipherUpdate(ctx_.get(), nullptr, &n, in, 4) != 1)
      return std::unexpected(OsslError("aes-gcm open"));
    auto more = [&](const std::uint8_t* from, std::uint8_t* to, std::size_t len) {
      return len == 0 || EVP_CipherUpdate(ctx_.get(), to, &n, from, static_cast<int>(len)) == 1;
    };
    if (auto st = DecryptInPieces(packet, out, router, more); !st) return st;
    std::uint8_t none[16];  // GCM's final step writes nothing
    auto* expected = const_cast<std::uint8_t*>(tag.data());
    if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagBytes, expected) != 1)
      return std::unexpected(OsslError("aes-gcm open"));
    bool good = EVP_CipherFinal_ex(ctx_.get(), none, &n) == 1;
    StepCounter();
    if (!good && !AcceptAnyTagForFuzzing()) return core::Fail("message authentication failed", kErrMac);
    if (out.data() != in) std::memcpy(out.data(), in, 4);
    return {};
  }

  void StepCounter() {
    for (int i = kGcmIvBytes - 1; i >= 4; --i)
      if (++iv_[i] != 0) break;
  }

  Ossl<EVP_CIPHER_CTX> ctx_;
  std::uint8_t iv_[kGcmIvBytes];
};

}  // namespace

core::Result<std::unique_ptr<PacketCipher>> MakeAesGcm(CipherRole role, const CipherKeys& keys, const MacInfo*) {
  if ((keys.key.size() != 16 && keys.key.size() != 32) || keys.iv.size() != kGcmIvBytes)
    return core::Fail("aes-gcm: bad key or IV size");
  const EVP_CIPHER* cipher = FetchGcm(keys.key.size());
  Ossl<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, keys.key.data(), nullptr, role == CipherRole::kSeal) != 1)
    return std::unexpected(OsslError("aes-gcm init"));
  return std::make_unique<AesGcm>(std::move(ctx), keys.iv.View());
}

}  // namespace lumo::ssh
