// SSH wire types (RFC 4251 section 5): a bounds-checked reader and an appending writer.
// The reader is sticky: after the first short or malformed field every later read returns an
// empty value and Ok() stays false, so a parser reads all fields and checks once at the end.
// Nothing is allocated from a length before the bytes behind it are known to be there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::ssh {

// A peer broke the protocol (malformed or unexpected message).
inline constexpr std::string_view kErrProtocol = "ssh-protocol";
// The key exchange failed: no common algorithm, a bad public value or a bad host signature.
inline constexpr std::string_view kErrKex = "ssh-kex";

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Grows without zeroing what it adds: for buffers whose new bytes are written right away, such
// as sealed packets, where zeroing would be one more pass over every byte sent.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using RawBuffer = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;
using SendBuffer = RawBuffer;

// Largest mpint we accept: 16384-bit RSA moduli plus a sign byte (OpenSSH SSHBUF_MAX_BIGNUM).
inline constexpr std::size_t kMaxMpintBytes = 2049;
// Name-lists: total size and entry count (ours are a few hundred bytes).
inline constexpr std::size_t kMaxNameListBytes = 64 * 1024;
inline constexpr std::size_t kMaxNameListEntries = 256;

class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}

  std::uint8_t Byte();
  bool Bool();
  std::uint32_t U32();
  std::uint64_t U64();
  ByteView String();            // string as raw bytes
  std::string_view Text();      // string as text (no checks on content)
  ByteView Mpint();             // non-negative mpint, minimal, returned without the sign byte
  std::vector<std::string> NameList();
  ByteView Raw(std::size_t n);  // exactly n bytes
  ByteView Rest();              // everything left

  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] bool AtEnd() const { return ok_ && pos_ == data_.size(); }
  [[nodiscard]] std::size_t Remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  void Invalidate() { ok_ = false; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class WireWriter {
 public:
  WireWriter() = default;
  explicit WireWriter(Bytes& out) : out_(&out) {}

  WireWriter& Byte(std::uint8_t v);
  WireWriter& Bool(bool v) { return Byte(v ? 1 : 0); }
  WireWriter& U32(std::uint32_t v);
  WireWriter& String(ByteView v);
  WireWriter& String(std::string_view v);
  // An unsigned big-endian number as mpint: leading zeros stripped, 00 added when the top bit is set.
  WireWriter& Mpint(ByteView unsignedBigEndian);
  WireWriter& NameList(const std::vector<std::string>& names);
  WireWriter& Raw(ByteView v);
  WireWriter& Raw(std::string_view v);

  [[nodiscard]] Bytes& Out() { return out_ ? *out_ : own_; }
  [[nodiscard]] Bytes Take() { return std::move(Out()); }

 private:
  Bytes own_;
  Bytes* out_ = nullptr;
};

[[nodiscard]] std::string JoinNames(const std::vector<std::string>& names);
[[nodiscard]] inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
[[nodiscard]] inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
[[nodiscard]] inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Server text (banners, DEBUG, DISCONNECT) made safe to log: control characters become '?',
// and the text is cut at maxBytes.
[[nodiscard]] std::string SanitizeText(std::string_view text, std::size_t maxBytes = 1024);

}  // namespace lumo::ssh
