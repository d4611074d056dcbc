// AES-GCM itself, below the SSH framing of cipher_gcm.cpp: one invocation at a time, as Start,
// any number of Update calls that continue one keystream, then SealTag or OpenTag. Two engines
// do it: OpenSSL's, everywhere, and Intel's multi-buffer library where the processor has the
// wide vector AES and carry-less multiply instructions (several times faster there than Debian
// 12's OpenSSL 3.0, which does not use them for GCM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ssh/cipher.h"

namespace lumo::ssh {

inline constexpr std::size_t kGcmTagBytes = 16;
inline constexpr std::size_t kGcmIvBytes = 12;

class GcmEngine {
 public:
  virtual ~GcmEngine() = default;
  [[nodiscard]] virtual std::string_view Name() const = 0;
  [[nodiscard]] virtual bool Start(std::span<const std::uint8_t, kGcmIvBytes> iv, ByteView aad) = 0;
  // Encrypts when sealing, decrypts when opening; `in` and `out` may be the same bytes.
  [[nodiscard]] virtual bool Update(const std::uint8_t* in, std::uint8_t* out, std::size_t len) = 0;
  [[nodiscard]] virtual bool SealTag(std::span<std::uint8_t, kGcmTagBytes> tag) = 0;
  // False when `tag` does not match (compared in constant time) or the engine failed.
  [[nodiscard]] virtual bool OpenTag(std::span<const std::uint8_t, kGcmTagBytes> tag) = 0;
};

// The fastest engine this build and processor offer.
[[nodiscard]] core::Result<std::unique_ptr<GcmEngine>> MakeGcmEngine(CipherRole role, ByteView key);

// Each engine on its own, for tests and benchmarks. The vector one is null where this build or
// processor cannot run it.
[[nodiscard]] core::Result<std::unique_ptr<GcmEngine>> MakeOpensslGcm(CipherRole role, ByteView key);
[[nodiscard]] std::unique_ptr<GcmEngine> MakeVectorGcm(CipherRole role, ByteView key);

}  // namespace lumo::ssh
