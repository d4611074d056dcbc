// The binary packet layer for every cipher in the table: round trips fed in pieces of every
// size, alignment and padding rules, and rejection of tampered, oversized or malformed packets.
#include <gtest/gtest.h>

#include "ssh/cipher.h"
#include "ssh/packet_codec.h"
#include "ssh/test_util.h"

namespace lumo::ssh {
namespace {

using testing::ToBytes;

CipherKeys KeysFor(const CipherInfo& info, const MacInfo* mac) {
  CipherKeys keys;
  Bytes k(info.keySize), iv(info.ivSize), m(mac ? mac->keySize : 0);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i * 3 + 5);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i + 11);
  keys.key = SecretBytes(k);
  keys.iv = SecretBytes(iv);
  keys.macKey = SecretBytes(m);
  return keys;
}

struct Mode {
  std::string name;
  const CipherInfo* cipher;  // nullptr: the initial plain state
  const MacInfo* mac;
};

std::vector<Mode> AllModes() {
  std::vector<Mode> modes{{"none", nullptr, nullptr}};
  for (const auto& c : CipherTable()) {
    if (c.aead) {
      modes.push_back({std::string(c.name), &c, nullptr});
    } else {
      for (const auto& m : MacTable()) modes.push_back({std::string(c.name) + "+" + std::string(m.name), &c, &m});
    }
  }
  return modes;
}

std::pair<PacketEncoder, PacketDecoder> Pair(const Mode& mode) {
  PacketEncoder enc;
  PacketDecoder dec;
  if (mode.cipher) {
    auto seal = mode.cipher->make(CipherRole::kSeal, KeysFor(*mode.cipher, mode.mac), mode.mac);
    auto open = mode.cipher->make(CipherRole::kOpen, KeysFor(*mode.cipher, mode.mac), mode.mac);
    EXPECT_TRUE(seal && open);
    enc.SetCipher(std::move(*seal));
    dec.SetCipher(std::move(*open));
  }
  return {std::move(enc), std::move(dec)};
}

// A cipher of the mode's kind, to ask about its properties.
core::Result<std::unique_ptr<PacketCipher>> Probe(const Mode& mode, CipherRole role) {
  if (!mode.cipher) return MakePlainCipher();
  return mode.cipher->make(role, KeysFor(*mode.cipher, mode.mac), mode.mac);
}

std::vector<Bytes> Payloads() {
  std::vector<Bytes> out;
  for (std::size_t n : {1u, 2u, 7u, 15u, 16u, 17u, 100u, 1000u, 32768u + 9u}) {
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i ^ n);
    out.push_back(std::move(p));
  }
  return out;
}

TEST(PacketCodec, EveryModeRoundTripsFedInPiecesOfEverySize) {
  for (const auto& mode : AllModes()) {
    SCOPED_TRACE(mode.name);
    for (std::size_t piece : {1u, 3u, 16u, 61u, 4096u}) {
      auto [enc, dec] = Pair(mode);
      SendBuffer wire;
      for (const auto& p : Payloads()) ASSERT_OK(enc.Seal(p, wire));
      std::vector<Bytes> got;
      for (std::size_t off = 0; off < wire.size(); off += piece) {
        dec.Feed(ByteView(wire).subspan(off, std::min(piece, wire.size() - off)));
        while (true) {
          auto next = dec.Next();
          ASSERT_OK(next);
          if (!*next) break;
          got.emplace_back((*next)->begin(), (*next)->end());
        }
      }
      EXPECT_EQ(got, Payloads()) << "piece " << piece;
      EXPECT_EQ(dec.Sequence(), Payloads().size());
      EXPECT_EQ(enc.Sequence(), Payloads().size());
    }
  }
}

// Channel data is sealed from two parts, the body encrypted straight from where it lies; a
// piece boundary anywhere in a cipher block must not change what the peer decrypts.
TEST(PacketCodec, TwoPartPayloadsRoundTripAtEverySplit) {
  struct Split {
    std::size_t head, body;
  } splits[] = {{1, 0}, {0, 1}, {1, 1}, {9, 1}, {9, 6}, {9, 7}, {9, 23}, {15, 17}, {16, 16},
                {17, 100}, {9, 1000}, {3, 4096}, {9, 32768}, {100, 32768 - 91}};
  for (const auto& mode : AllModes()) {
    SCOPED_TRACE(mode.name);
    auto [enc, dec] = Pair(mode);
    SendBuffer wire;
    std::vector<Bytes> sent;
    for (const auto& s : splits) {
      Bytes payload(s.head + s.body);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + s.head);
      ByteView all(payload);
      ASSERT_OK(enc.Seal(all.first(s.head), all.subspan(s.head), wire));
      sent.push_back(std::move(payload));
    }
    dec.Feed(ByteView(wire));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto next = dec.Next();
      ASSERT_OK(next);
      ASSERT_TRUE(next->has_value()) << i;
      EXPECT_EQ(Bytes((*next)->begin(), (*next)->end()), sent[i]) << "head " << splits[i].head << " body " << splits[i].body;
    }
  }
}

// Large packets may be opened into the caller's buffer instead of in place: same payloads, and
// the view in that buffer where the mode can do it in one pass.
TEST(PacketCodec, LargePacketsOpenIntoTheCallersBuffer) {
  for (const auto& mode : AllModes()) {
    SCOPED_TRACE(mode.name);
    auto [enc, dec] = Pair(mode);
    auto probe = Probe(mode, CipherRole::kOpen);
    ASSERT_OK(probe);
    SendBuffer wire;
    for (const auto& p : Payloads()) ASSERT_OK(enc.Seal(p, wire));
    dec.Feed(ByteView(wire));
    RawBuffer into;
    for (const auto& p : Payloads()) {
      auto next = dec.Next(&into);
      ASSERT_OK(next);
      ASSERT_TRUE(next->has_value());
      EXPECT_EQ(Bytes((*next)->begin(), (*next)->end()), p);
      const bool inInto = !into.empty() && (*next)->data() >= into.data() && (*next)->data() < into.data() + into.size();
      EXPECT_EQ(inInto, p.size() >= kOpenIntoMinBytes && (*probe)->OpensOutOfPlace()) << p.size();
    }
  }
}

// Sends the chosen range of each packet it sees to a buffer of its own, and keeps what it saw.
struct RangeRouter final : OpenRouter {
  std::size_t skip = 0, bytes = 0;  // the range starts `skip` bytes after the head
  Bytes target;
  std::vector<Bytes> heads;
  Diversion Route(ByteView head, std::size_t /*packetSize*/) override {
    heads.emplace_back(head.begin(), head.end());
    target.assign(bytes, 0);
    return {4 + kRouteHeadBytes + skip, target};
  }
};

// A large packet whose payload is channel data may have a range of it opened elsewhere: that
// range lands in the target whatever its alignment, the rest of the payload where it would
// have, and ciphers that cannot open in pieces divert nothing.
TEST(PacketCodec, RoutedRangesOpenIntoTheirTarget) {
  Bytes payload{94, 0, 0, 0, 3, 0, 0, 0x80, 0x10};  // CHANNEL_DATA for channel 3, 32784 bytes
  for (std::size_t i = 0; i < 0x8010; ++i) payload.push_back(static_cast<std::uint8_t>(i * 29 + 7));
  struct Range {
    std::size_t skip, bytes;
  } ranges[] = {{0, 0x8010}, {0, 1}, {3, 100}, {1, 0x800f}, {17, 4096}, {0, 0}};
  for (const auto& mode : AllModes()) {
    SCOPED_TRACE(mode.name);
    auto probe = Probe(mode, CipherRole::kOpen);
    ASSERT_OK(probe);
    for (const auto& r : ranges) {
      auto [enc, dec] = Pair(mode);
      SendBuffer wire;
      ASSERT_OK(enc.Seal(payload, wire));
      dec.Feed(ByteView(wire));
      RawBuffer into;
      RangeRouter router;
      router.skip = r.skip;
      router.bytes = r.bytes;
      auto next = dec.Next(&into, &router);
      ASSERT_OK(next);
      ASSERT_TRUE(next->has_value());
      Bytes got((*next)->begin(), (*next)->end());
      ASSERT_EQ(got.size(), payload.size());
      if (!(*probe)->OpensOutOfPlace()) {
        EXPECT_TRUE(router.heads.empty());
        EXPECT_EQ(got, payload);
        continue;
      }
      ASSERT_EQ(router.heads.size(), 1u);
      EXPECT_EQ(Bytes(router.heads[0].begin() + 1, router.heads[0].end()),
                Bytes(payload.begin(), payload.begin() + kRouteHeadBytes - 1));
      const std::size_t from = kRouteHeadBytes - 1 + r.skip;  // where the range starts in the payload
      EXPECT_EQ(router.target, Bytes(payload.begin() + from, payload.begin() + from + r.bytes));
      std::copy(router.target.begin(), router.target.end(), got.begin() + from);
      EXPECT_EQ(got, payload) << "skip " << r.skip << " bytes " << r.bytes;
    }
  }
}

// A range outside the packet ends the decoder; a flipped bit fails the tag as without a router.
TEST(PacketCodec, RoutedOpensFailOnBadRangesAndTags) {
  for (const auto& mode : AllModes()) {
    auto probe = Probe(mode, CipherRole::kOpen);
    ASSERT_OK(probe);
    if (!mode.cipher || !(*probe)->OpensOutOfPlace()) continue;
    SCOPED_TRACE(mode.name);
    const Bytes payload(kOpenIntoMinBytes + 100, 7);
    for (const bool tamper : {false, true}) {
      auto [enc, dec] = Pair(mode);
      SendBuffer wire;
      ASSERT_OK(enc.Seal(payload, wire));
      RangeRouter router;
      if (tamper) {
        wire[wire.size() / 2] ^= 1;
        router.bytes = 64;
      } else {
        router.skip = payload.size();  // runs past the end of the packet
        router.bytes = 64;
      }
      dec.Feed(ByteView(wire));
      RawBuffer into;
      auto next = dec.Next(&into, &router);
      ASSERT_FALSE(next.has_value());
      if (tamper) {
        EXPECT_TRUE(next.error().Is(kErrMac)) << next.error().Text();
      }
      EXPECT_FALSE(dec.Next().has_value());
    }
  }
}

TEST(PacketCodec, PaddingAlignsAndIsAtLeastFourBytes) {
  for (const auto& mode : AllModes()) {
    SCOPED_TRACE(mode.name);
    auto [enc, dec] = Pair(mode);
    auto probe = Probe(mode, CipherRole::kSeal);
    ASSERT_OK(probe);
    for (std::size_t n = 1; n < 80; ++n) {
      SendBuffer wire;
      ASSERT_OK(enc.Seal(Bytes(n, 1), wire));
      std::size_t packetLength = wire.size() - 4 - (*probe)->TagSize();
      std::size_t aligned = packetLength + ((*probe)->AlignsLength() ? 4 : 0);
      EXPECT_EQ(aligned % (*probe)->BlockSize(), 0u) << n;
      EXPECT_GE(packetLength - 1 - n, 4u) << n;
      EXPECT_LE(packetLength - 1 - n, 4u + (*probe)->BlockSize()) << n;
    }
  }
}

// Small packets are opened in place, large ones into the caller's buffer: a flipped bit fails
// either way.
TEST(PacketCodec, AnyFlippedBitFailsTheMacWithoutOutput) {
  for (const auto& mode : AllModes()) {
    if (!mode.cipher) continue;
    SCOPED_TRACE(mode.name);
    for (const Bytes& payload : {ToBytes("some payload of a packet"), Bytes(kOpenIntoMinBytes + 100, 7)}) {
      SendBuffer clean;
      {
        auto [enc, dec] = Pair(mode);
        ASSERT_OK(enc.Seal(payload, clean));
      }
      // Flip bits past the length field (a changed length would fail the length checks instead).
      RawBuffer into;
      for (std::size_t i = 4; i < clean.size(); i += std::max<std::size_t>(5, clean.size() / 16)) {
        auto [enc, dec] = Pair(mode);
        Bytes wire(clean.begin(), clean.end());
        wire[i] ^= 0x10;
        dec.Feed(wire);
        auto next = dec.Next(&into);
        ASSERT_FALSE(next.has_value()) << i;
        EXPECT_TRUE(next.error().Is(kErrMac) || next.error().Is(kErrProtocol)) << next.error().Text();
        EXPECT_FALSE(dec.Next().has_value());  // the decoder stays dead
      }
    }
  }
}

TEST(PacketCodec, RejectsBadLengthsAndPadding) {
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"length below 5", {0, 0, 0, 4, 4, 0, 0, 0}},
      {"length above 256 KiB", {0, 0x04, 0, 4, 4, 0, 0, 0}},
      {"not aligned", {0, 0, 0, 13, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"padding below 4", {0, 0, 0, 12, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"padding swallows the payload", {0, 0, 0, 12, 11, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    PacketDecoder dec;
    dec.Feed(c.wire);
    auto next = dec.Next();
    EXPECT_FAILS_WITH(next, kErrProtocol);
    (void)c.name;
  }
}

TEST(PacketCodec, SequenceNumbersResetOnlyWhenAsked) {
  auto [enc, dec] = Pair(AllModes()[1]);
  SendBuffer wire;
  ASSERT_OK(enc.Seal(ToBytes("a"), wire));
  ASSERT_OK(enc.Seal(ToBytes("b"), wire));
  EXPECT_EQ(enc.Sequence(), 2u);
  enc.ResetSequence();  // strict key exchange after NEWKEYS
  EXPECT_EQ(enc.Sequence(), 0u);
  EXPECT_EQ(enc.Counters().packets, 2u);
}

}  // namespace
}  // namespace lumo::ssh
