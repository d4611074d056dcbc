// aes128-gcm@openssh.com and aes256-gcm@openssh.com (RFC 5647 section 7, PROTOCOL "AES-GCM"):
// the clear length is the AAD, the IV is a 4-byte fixed field and an 8-byte big-endian counter
// that steps once per packet, independent of the sequence number.
#include <cstring>

#include <openssl/crypto.h>

#include "ssh/cipher.h"
#include "ssh/gcm_engine.h"

namespace lumo::ssh {
namespace {

// The engine holds the key, while this class owns the IV. Each packet is a separate GCM invocation
// under the current IV, which then steps by one, so packets must be handled in wire order.
class AesGcm final : public PacketCipher {
 public:
  AesGcm(std::unique_ptr<GcmEngine> engine, std::span<const std::uint8_t> iv) : engine_(std::move(engine)) {
    std::memcpy(iv_, iv.data(), kGcmIvBytes);
  }
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // die.
  ~AesGcm() override { OPENSSL_cleanse(iv_, sizeof iv_); }

  std::size_t BlockSize() const override { return 16; }
  std::size_t TagSize() const override { return kGcmTagBytes; }
  bool AlignsLength() const override { return false; }
  // The length is sent in clear, so reading it changes no cipher state.
  std::uint32_t DecryptLength(std::uint32_t, std::span<std::uint8_t> head) override { return GetU32(head.data()); }

  core::Status Seal(std::uint32_t seq, std::span<std::uint8_t> packet, std::span<std::uint8_t> tag) override {
    // With an empty source placed at the packet's end, SealFrom encrypts everything after the
    // length in place and its other two pieces are empty.
    return SealFrom(seq, packet, packet.size(), {}, tag);
  }

  // Encrypts the source straight into its place in the packet, which saves a separate copy. For a
  // 52-byte packet with at = 5 and a 32-byte source, the pieces are 1 byte at offset 4, 32 bytes
  // at offset 5 and 15 bytes at offset 37. The caller must keep at >= 4 and at + source.size()
  // within the packet.
  core::Status SealFrom(std::uint32_t, std::span<std::uint8_t> packet, std::size_t at, ByteView source,
                        std::span<std::uint8_t> tag) override {
    // The conversion to a fixed-size span below needs at least this many bytes.
    if (tag.size() != kGcmTagBytes) return core::Fail("aes-gcm: bad tag size");
    std::uint8_t* p = packet.data();
    const std::size_t end = at + source.size();
    // GCM is a stream mode: the pieces may end anywhere, and the tag covers them as one.
    if (!engine_->Start(iv_, ByteView(p, 4)) || !engine_->Update(p + 4, p + 4, at - 4) ||
        !engine_->Update(source.data(), p + at, source.size()) ||
        !engine_->Update(p + end, p + end, packet.size() - end) ||
        !engine_->SealTag(tag.first<kGcmTagBytes>()))
      return std::unexpected(OsslError("aes-gcm seal"));
    // GCM must not use one IV twice under the same key, so the counter moves before another packet
    // can be sealed.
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
  // Shared by the three ways of opening. Plaintext reaches out before OpenTag has judged it, so
  // nothing there may be relied on until this returns success.
  core::Status OpenWith(ByteView packet, std::span<std::uint8_t> out, std::span<const std::uint8_t> tag,
                        OpenRouter* router) {
    if (tag.size() != kGcmTagBytes) return core::Fail("aes-gcm: bad tag size");
    const std::uint8_t* in = packet.data();
    if (!engine_->Start(iv_, ByteView(in, 4))) return std::unexpected(OsslError("aes-gcm open"));
    auto more = [&](const std::uint8_t* from, std::uint8_t* to, std::size_t len) {
      return engine_->Update(from, to, len);
    };
    if (auto st = DecryptInPieces(packet, out, router, more); !st) return st;
    const bool good = engine_->OpenTag(tag.first<kGcmTagBytes>());
    // The counter steps even when the tag is wrong, so a packet let through by
    // AcceptAnyTagForFuzzing() still leaves the next one with the right IV.
    StepCounter();
    if (!good && !AcceptAnyTagForFuzzing()) return core::Fail("message authentication failed", kErrMac);
    // The length is authenticated but not encrypted, so when out is a separate buffer its first
    // four bytes are copied over as they are.
    if (out.data() != in) std::memcpy(out.data(), in, 4);
    return {};
  }

  // Adds one to the big-endian number in bytes 4 to 11. A byte that wraps to 0 carries into the
  // one before it, so an ending of 00 ff becomes 01 00. The loop stops at index 4, which keeps the
  // fixed field unchanged even if the counter overflows.
  void StepCounter() {
    for (int i = kGcmIvBytes - 1; i >= 4; --i)
      if (++iv_[i] != 0) break;
  }

  std::unique_ptr<GcmEngine> engine_;
  std::uint8_t iv_[kGcmIvBytes];
};

}  // namespace

core::Result<std::unique_ptr<PacketCipher>> MakeAesGcm(CipherRole role, const CipherKeys& keys, const MacInfo*) {
  // The IV size must be checked here because the constructor copies kGcmIvBytes without looking at
  // the length.
  if ((keys.key.size() != 16 && keys.key.size() != 32) || keys.iv.size() != kGcmIvBytes)
    return core::Fail("aes-gcm: bad key or IV size");
  auto engine = MakeGcmEngine(role, keys.key.View());
  if (!engine) return std::unexpected(engine.error());
  return std::make_unique<AesGcm>(std::move(*engine), keys.iv.View());
}

}  // namespace lumo::ssh
