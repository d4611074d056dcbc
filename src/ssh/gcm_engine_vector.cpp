// AES-GCM from Intel's multi-buffer library, used only where it runs its AVX-512 code with the
// vector AES and carry-less multiply instructions.
#include <openssl/crypto.h>

#include "ssh/gcm_engine.h"

#if LUMO_HAVE_IPSEC_MB
#include <dlfcn.h>
#include <intel-ipsec-mb.h>

#include <optional>
#endif

namespace lumo::ssh {

#if LUMO_HAVE_IPSEC_MB
namespace {

// The library's calls for one key size and direction.
struct GcmCalls {
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t update;
  aes_gcm_enc_dec_finalize_t finalize;
};

struct VectorCalls {
  aes_gcm_pre_t pre128, pre256;
  GcmCalls seal128, open128, seal256, open256;
};

template <class Fn>
bool Find(Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
  return fn != nullptr;
}

// The calls the library's manager would choose for the AVX-512 code with VAES, looked up by
// name: setting up a manager runs the set-up of every algorithm it has and faulted in 3 MiB of
// the library's code that an SSH connection never runs. A library without these names leaves
// AES-GCM to OpenSSL.
const VectorCalls* Vector() {
  static const std::optional<VectorCalls> calls = []() -> std::optional<VectorCalls> {
    constexpr std::uint64_t kNeeds = IMB_FEATURE_AVX512_SKX | IMB_FEATURE_VAES | IMB_FEATURE_VPCLMULQDQ;
    if ((imb_get_feature_flags() & kNeeds) != kNeeds) return std::nullopt;
    VectorCalls c{};
    const bool found =
        Find(c.pre128, "aes_gcm_pre_128_vaes_avx512") && Find(c.pre256, "aes_gcm_pre_256_vaes_avx512") &&
        Find(c.seal128.init, "aes_gcm_init_128_vaes_avx512") && Find(c.open128.init, "aes_gcm_init_128_vaes_avx512") &&
        Find(c.seal128.update, "aes_gcm_enc_128_update_vaes_avx512") &&
        Find(c.seal128.finalize, "aes_gcm_enc_128_finalize_vaes_avx512") &&
        Find(c.open128.update, "aes_gcm_dec_128_update_vaes_avx512") &&
        Find(c.open128.finalize, "aes_gcm_dec_128_finalize_vaes_avx512") &&
        Find(c.seal256.init, "aes_gcm_init_256_vaes_avx512") && Find(c.open256.init, "aes_gcm_init_256_vaes_avx512") &&
        Find(c.seal256.update, "aes_gcm_enc_256_update_vaes_avx512") &&
        Find(c.seal256.finalize, "aes_gcm_enc_256_finalize_vaes_avx512") &&
        Find(c.open256.update, "aes_gcm_dec_256_update_vaes_avx512") &&
        Find(c.open256.finalize, "aes_gcm_dec_256_finalize_vaes_avx512");
    if (!found) return std::nullopt;
    return c;
  }();
  return calls ? &*calls : nullptr;
}

GcmCalls CallsFor(const VectorCalls& v, bool seal, bool aes256) {
  if (aes256) return seal ? v.seal256 : v.open256;
  return seal ? v.seal128 : v.open128;
}

class VectorGcm final : public GcmEngine {
 public:
  VectorGcm(const VectorCalls& v, bool seal, ByteView key) : calls_(CallsFor(v, seal, key.size() == 32)) {
    (key.size() == 32 ? v.pre256 : v.pre128)(key.data(), &key_);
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
  const VectorCalls* v = Vector();
  if (!v || (key.size() != 16 && key.size() != 32)) return nullptr;
  return std::make_unique<VectorGcm>(*v, role == CipherRole::kSeal, key);
}

#else

std::unique_ptr<GcmEngine> MakeVectorGcm(CipherRole, ByteView) { return nullptr; }

#endif

core::Result<std::unique_ptr<GcmEngine>> MakeGcmEngine(CipherRole role, ByteView key) {
  if (auto fast = MakeVectorGcm(role, key)) return fast;
  return MakeOpensslGcm(role, key);
}

}  // namespace lumo::ssh
