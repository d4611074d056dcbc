/*
 * Frames payloads into encrypted packets and parses them back out of a byte stream. Seal appends
 * length, padding length, payload, padding and tag to the caller's buffer; on the other side input
 * goes in through Prepare and Commit, or Feed, and Next is called until it returns nullopt. Each
 * direction keeps its own cipher, sequence number and counters, which advance only after a packet
 * succeeds.
 */
#include "ssh/packet_codec.h"

#include <algorithm>
#include <cstring>

namespace lumo::ssh {
namespace {

constexpr std::size_t kMinPadding = 4;
constexpr std::size_t kRandomPoolBytes = 4096;

}  // namespace

PacketEncoder::PacketEncoder() : cipher_(MakePlainCipher()) {}

core::Status PacketEncoder::FillPadding(std::span<std::uint8_t> out) {
  // Padding need not be secret, only unpredictable; one RAND_bytes call per 4 KiB keeps it cheap.
  if (randomPool_.size() - randomUsed_ < out.size()) {
    randomPool_.resize(kRandomPoolBytes);
    if (auto st = RandomBytes(randomPool_); !st) return st;
    randomUsed_ = 0;
  }
  std::memcpy(out.data(), randomPool_.data() + randomUsed_, out.size());
  randomUsed_ += out.size();
  return {};
}

core::Status PacketEncoder::Seal(ByteView head, ByteView body, SendBuffer& out) {
  const std::size_t payloadSize = head.size() + body.size();
  const std::size_t bs = cipher_->BlockSize();
  std::size_t span = (cipher_->AlignsLength() ? 4 : 0) + 1 + payloadSize;
  // Pads to a whole block, adding another block if that gives under 4 bytes. With bs 8,
  // AlignsLength() true and a 1-byte payload, span is 6, pad goes from 2 to 10, and packetLength
  // is 12.
  std::size_t pad = bs - span % bs;
  if (pad < kMinPadding) pad += bs;
  const std::size_t packetLength = 1 + payloadSize + pad;
  const std::size_t offset = out.size();
  out.resize(offset + 4 + packetLength + cipher_->TagSize());
  std::uint8_t* p = out.data() + offset;
  PutU32(p, static_cast<std::uint32_t>(packetLength));
  p[4] = static_cast<std::uint8_t>(pad);
  if (!head.empty()) std::memcpy(p + 5, head.data(), head.size());
  if (auto st = FillPadding({p + 5 + payloadSize, pad}); !st) return st;
  std::span<std::uint8_t> packet(p, 4 + packetLength);
  std::span<std::uint8_t> tag(p + 4 + packetLength, cipher_->TagSize());
  // The body is not in the packet yet: SealFrom gets the offset where it belongs, right after the
  // head.
  if (auto st = cipher_->SealFrom(seq_, packet, 5 + head.size(), body, tag); !st) return st;
  ++seq_;
  counters_.bytes += packet.size();
  ++counters_.packets;
  return {};
}

PacketDecoder::PacketDecoder() : cipher_(MakePlainCipher()) {}

std::span<std::uint8_t> PacketDecoder::Prepare(std::size_t n) {
  if (start_ == end_) start_ = end_ = 0;
  if (buf_.size() - end_ < n) {
    // Move the unread tail (part of a packet, mostly) to the front before growing. Room for
    // two requests means this happens about once per n bytes, not after every read that ends
    // inside a packet.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < n) buf_.resize(std::max(end_ + n, 2 * n));
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void PacketDecoder::Feed(ByteView bytes) {
  auto room = Prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

core::Result<std::optional<ByteView>> PacketDecoder::Next(RawBuffer* into, OpenRouter* router) {
  if (failed_) return core::Fail("packet decoder already failed", kErrProtocol);
  // The last payload view may point into buf_, so its packet is released only now.
  start_ += consumeOnNext_;
  consumeOnNext_ = 0;
  auto fail = [this](std::string text) {
    failed_ = true;
    return core::Fail(std::move(text), kErrProtocol);
  };

  // The length is decrypted once per packet and kept here while the rest arrives.
  if (!length_) {
    std::size_t peek = cipher_->LengthPeekSize();
    if (end_ - start_ < peek) return std::nullopt;
    std::uint32_t len = cipher_->DecryptLength(seq_, {buf_.data() + start_, peek});
    // Bound the unauthenticated length before waiting for that many bytes.
    std::size_t aligned = len + (cipher_->AlignsLength() ? 4 : 0);
    // The minimum of 5 is the padding length byte plus 4 bytes of padding. Checking the upper
    // bound first also keeps 4 + len below from wrapping.
    if (len < 5 || len > kMaxPacketBytes) return fail("bad packet length " + std::to_string(len));
    if (aligned % cipher_->BlockSize() != 0) return fail("packet length not a multiple of the block size");
    if (4 + len < peek) return fail("packet shorter than one block");
    length_ = len;
  }
  const std::size_t total = 4 + *length_ + cipher_->TagSize();
  if (end_ - start_ < total) return std::nullopt;

  std::span<std::uint8_t> packet(buf_.data() + start_, 4 + *length_);
  std::span<const std::uint8_t> tag(buf_.data() + start_ + 4 + *length_, cipher_->TagSize());
  core::Status opened;
  if (into && packet.size() >= kOpenIntoMinBytes && cipher_->OpensOutOfPlace()) {
    into->resize(packet.size());
    opened = router ? cipher_->OpenRouted(seq_, packet, *into, tag, *router)
                    : cipher_->OpenTo(seq_, packet, *into, tag);
    // From here on both paths read the plaintext through packet.
    packet = *into;
  } else {
    opened = cipher_->Open(seq_, packet, tag);
  }
  if (!opened) {
    failed_ = true;
    return std::unexpected(opened.error());
  }
  std::size_t pad = packet[4];
  // Leaves at least one payload byte: with a length of 12, pad 10 gives 1 byte and pad 11 is
  // refused.
  if (pad < kMinPadding || pad > *length_ - 2) return fail("bad padding length");
  ByteView payload(packet.data() + 5, *length_ - 1 - pad);
  ++seq_;
  counters_.bytes += packet.size();
  ++counters_.packets;
  length_.reset();
  consumeOnNext_ = total;
  return payload;
}

}  // namespace lumo::ssh
