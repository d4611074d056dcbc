// The binary packet protocol (RFC 4253 section 6) for each direction: framing, padding, sequence
// numbers and byte counters, over a replaceable PacketCipher. Sans-IO: bytes in, payloads out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/error.h"
#include "ssh/cipher.h"
#include "ssh/wire.h"

namespace lumo::ssh {

// Largest packet_length we accept (OpenSSH PACKET_MAX_SIZE); RFC 4253 asks for only 35000.
inline constexpr std::size_t kMaxPacketBytes = 256 * 1024;
// Largest payload we send: a 32 KiB channel packet plus its headers, well inside every peer's limit.
inline constexpr std::size_t kMaxSendPayloadBytes = 32 * 1024 + 64;
// Packets from this size on are opened into the caller's buffer when Next() is given one.
inline constexpr std::size_t kOpenIntoMinBytes = 8 * 1024;

// Counts what passed since the last key exchange, for the re-key limits.
struct TrafficCounters {
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
};

class PacketEncoder {
 public:
  PacketEncoder();
  // Takes effect for the next packet sealed.
  void SetCipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  // Appends the wire form of one packet carrying `payload` to `out`.
  [[nodiscard]] core::Status Seal(ByteView payload, SendBuffer& out) { return Seal(payload, {}, out); }
  // The same for a payload in two parts (a message header and channel data); the body goes
  // into `out` encrypted on the way, without a plaintext copy first.
  [[nodiscard]] core::Status Seal(ByteView head, ByteView body, SendBuffer& out);

  [[nodiscard]] std::uint32_t Sequence() const { return seq_; }
  void ResetSequence() { seq_ = 0; }  // strict key exchange, after NEWKEYS
  [[nodiscard]] const TrafficCounters& Counters() const { return counters_; }
  void ResetCounters() { counters_ = {}; }

 private:
  [[nodiscard]] core::Status FillPadding(std::span<std::uint8_t> out);

  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  TrafficCounters counters_;
  Bytes randomPool_;
  std::size_t randomUsed_ = 0;
};

class PacketDecoder {
 public:
  PacketDecoder();
  void SetCipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }

  // Room for at least `n` more input bytes; write into it and Commit() what arrived.
  [[nodiscard]] std::span<std::uint8_t> Prepare(std::size_t n);
  void Commit(std::size_t n) { end_ += n; }
  void Feed(ByteView bytes);  // Prepare + copy + Commit

  // The next whole packet's payload, or nullopt until more input arrives. The view stays valid
  // until the next call. A malformed packet or a bad MAC is an error; the decoder is then dead.
  // With `into`, a large packet is opened there (resized to fit) in the same pass as the
  // decryption, and its payload view stays valid as long as `into` is left alone: a caller that
  // must keep the payload can keep the buffer instead of copying it. With `router` as well, the
  // range it chooses is opened into its target instead (see OpenRouter), and the payload view
  // holds stale bytes there.
  [[nodiscard]] core::Result<std::optional<ByteView>> Next(RawBuffer* into = nullptr, OpenRouter* router = nullptr);
  // Sequence number of the packet last returned by Next().
  [[nodiscard]] std::uint32_t LastSequence() const { return seq_ - 1; }
  [[nodiscard]] std::uint32_t Sequence() const { return seq_; }
  void ResetSequence() { seq_ = 0; }
  [[nodiscard]] const TrafficCounters& Counters() const { return counters_; }
  void ResetCounters() { counters_ = {}; }
  [[nodiscard]] std::size_t Buffered() const { return end_ - start_; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  RawBuffer buf_;  // never zeroed: of its 512 KiB an idle connection touches a page or two
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t consumeOnNext_ = 0;
  std::optional<std::uint32_t> length_;
  std::uint32_t seq_ = 0;
  TrafficCounters counters_;
  bool failed_ = false;
};

}  // namespace lumo::ssh
