/*
 * Runs AES-GCM through OpenSSL's EVP interface, with one context serving all packets of one
 * direction. MakeOpensslGcm loads the key once. Each packet then calls Start to set its IV and
 * feed in the additional data, Update for the text, and SealTag or OpenTag to finish. That order
 * is required, because the context carries the state from call to call.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "ssh/gcm_engine.h"

namespace lumo::ssh {
namespace {

const EVP_CIPHER* FetchGcm(std::size_t keySize) {
  // Fetched once: implicit fetches per packet are slow in OpenSSL 3.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // Any size but 16 selects AES-256. MakeAesGcm admits only 16 and 32 bytes before it asks for an
  // engine.
  return keySize == 16 ? aes128 : aes256;
}

class OpensslGcm final : public GcmEngine {
 public:
  OpensslGcm(Ossl<EVP_CIPHER_CTX> ctx, bool seal) : ctx_(std::move(ctx)), seal_(seal) {}

  std::string_view Name() const override { return "openssl"; }

  // The null cipher and key keep those already loaded, so only the IV is replaced. Passing Update
  // a null output marks the bytes as additional data, not text.
  bool Start(std::span<const std::uint8_t, kGcmIvBytes> iv, ByteView aad) override {
    return EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data(), seal_) == 1 &&
           Update(aad.data(), nullptr, aad.size());
  }

  bool Update(const std::uint8_t* in, std::uint8_t* out, std::size_t len) override {
    int n = 0;
    // Empty pieces, such as the empty source in AesGcm::Seal, succeed without calling OpenSSL.
    return len == 0 || EVP_CipherUpdate(ctx_.get(), out, &n, in, static_cast<int>(len)) == 1;
  }

  bool SealTag(std::span<std::uint8_t, kGcmTagBytes> tag) override {
    std::uint8_t none[16];  // GCM's final step writes nothing
    int n = 0;
    // The tag exists only after the final step, so it is read second.
    return EVP_CipherFinal_ex(ctx_.get(), none, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kGcmTagBytes, tag.data()) == 1;
  }

  bool OpenTag(std::span<const std::uint8_t, kGcmTagBytes> tag) override {
    std::uint8_t none[16];
    int n = 0;
    auto* expected = const_cast<std::uint8_t*>(tag.data());
    // The expected tag must be set before the final step, which does the comparison and fails on a
    // mismatch.
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kGcmTagBytes, expected) == 1 &&
           EVP_CipherFinal_ex(ctx_.get(), none, &n) == 1;
  }

 private:
  Ossl<EVP_CIPHER_CTX> ctx_;
  int seal_;
};

}  // namespace

core::Result<std::unique_ptr<GcmEngine>> MakeOpensslGcm(CipherRole role, ByteView key) {
  const EVP_CIPHER* cipher = FetchGcm(key.size());
  Ossl<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  const bool seal = role == CipherRole::kSeal;
  // No IV is given yet, because Start supplies one for each packet.
  if (!cipher || !ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, seal) != 1)
    return std::unexpected(OsslError("aes-gcm init"));
  return std::make_unique<OpensslGcm>(std::move(ctx), seal);
}

}  // namespace lumo::ssh
