// AES-GCM from Intel's multi-buffer library, used only where it runs its AVX-512 code with the
// vector AES and carry-less multiply instructions.
#include <openssl/crypto.h>

#include "ssh/gcm_engine.h"

#if LUMO_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

namespace lumo::ssh {

#if LUMO_HAVE_IPSEC_MB
namespace {

// Holds only function pointers chosen once for this processor; the GCM calls below keep their
// state in the key and context structures, so every connection may share it.
IMB_MGR* VectorManager() {
  static IMB_MGR* const manager = []() -> IMB_MGR* {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return nullptr;
    init_mb_mgr_auto(m, nullptr);
    constexpr std::uint64_t kNeeds = IMB_FEATURE_VAES | IMB_FEATURE_VPCLMULQDQ;
    if (imb_get_errno(m) != 0 || m->used_arch != IMB_ARCH_AVX512 || (m->features & kNeeds) != kNeeds) {
      free_mb_mgr(m);
      return nullptr;
    }
    return m;
  }();
  return manager;
}

// The library's calls for this key size and direction, picked once per key rather than per packet.
struct GcmCalls {
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t update;
  aes_gcm_enc_dec_finalize_t finalize;
};

GcmCalls CallsFor(const IMB_MGR& m, bool seal, bool aes256) {
  if (aes256) {
    return seal ? GcmCalls{m.gcm256_init, m.gcm256_enc_update, m.gcm256_enc_finalize}
                : GcmCalls{m.gcm256_init, m.gcm256_dec_update, m.gcm256_dec_finalize};
  }
  return seal ? GcmCalls{m.gcm128_init, m.gcm128_enc_update, m.gcm128_enc_finalize}
              : GcmCalls{m.gcm128_init, m.gcm128_dec_update, m.gcm128_dec_finalize};
}

class VectorGcm final : public GcmEngine {
 public:
  VectorGcm(const IMB_MGR& m, bool seal, ByteView key) : calls_(CallsFor(m, seal, key.size() == 32)) {
    (key.size() == 32 ? m.gcm256_pre : m.gcm128_pre)(key.data(), &key_);
  }
  ~VectorGcm() override {
    OPENSSL_cleanse(&key_, sizeof key_);
    OPENSSL_cleanse(&ctx_, sizeof ctx_);
  }

  std::string_view Name() const override { return "vector"; }

  bool Start(std::span<const std::uint8_t, kGcmIvBytes> iv, ByteView aad) override {
    calls_.init(&key_, &ctx_, iv.data(), aad.data(), aad.size());
    return true;
  }

  bool Update(const std::uint8_t* in, std::uint8_t* out, std::size_t len) override {
    if (len != 0) calls_.update(&key_, &ctx_, out, in, len);
    return true;
  }

  bool SealTag(std::span<std::uint8_t, kGcmTagBytes> tag) override {
    calls_.finalize(&key_, &ctx_, tag.data(), tag.size());
    return true;
  }

  bool OpenTag(std::span<const std::uint8_t, kGcmTagBytes> tag) override {
    std::uint8_t computed[kGcmTagBytes];
    calls_.finalize(&key_, &ctx_, computed, sizeof computed);
    const bool good = CRYPTO_memcmp(computed, tag.data(), kGcmTagBytes) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    return good;
  }

 private:
  GcmCalls calls_;
  alignas(64) gcm_key_data key_;
  alignas(64) gcm_context_data ctx_;
};

}  // namespace

std::unique_ptr<GcmEngine> MakeVectorGcm(CipherRole role, ByteView key) {
  IMB_MGR* m = VectorManager();
  if (!m || (key.size() != 16 && key.size() != 32)) return nullptr;
  return std::make_unique<VectorGcm>(*m, role == CipherRole::kSeal, key);
}

#else

std::unique_ptr<GcmEngine> MakeVectorGcm(CipherRole, ByteView) { return nullptr; }

#endif

core::Result<std::unique_ptr<GcmEngine>> MakeGcmEngine(CipherRole role, ByteView key) {
  if (auto fast = MakeVectorGcm(role, key)) return fast;
  return MakeOpensslGcm(role, key);
}

}  // namespace lumo::ssh
