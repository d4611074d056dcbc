// The binary packet decoder in every protection mode. The first byte picks the mode (fixed keys,
// tags accepted unchecked so the code behind the check is reached), the second the piece size.
// A third decoder has a range of each large packet, chosen from its first bytes, opened elsewhere.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "ssh/cipher.h"
#include "ssh/packet_codec.h"

using namespace lumo::ssh;

namespace {

std::unique_ptr<PacketCipher> MakeMode(std::uint8_t selector) {
  auto ciphers = CipherTable();
  std::size_t modes = 1 + ciphers.size() * MacTable().size();
  std::size_t pick = selector % modes;
  if (pick == 0) return MakePlainCipher();
  const CipherInfo& c = ciphers[(pick - 1) / MacTable().size()];
  const MacInfo* mac = c.aead ? nullptr : &MacTable()[(pick - 1) % MacTable().size()];
  CipherKeys keys;
  keys.key = SecretBytes(Bytes(c.keySize, 0x42));
  keys.iv = SecretBytes(Bytes(c.ivSize, 0x24));
  keys.macKey = SecretBytes(Bytes(mac ? mac->keySize : 0, 0x99));
  auto made = c.make(CipherRole::kOpen, keys, mac);
  return made ? std::move(*made) : MakePlainCipher();
}

// Diverts a range that the packet's own first bytes choose, always inside the packet.
struct FuzzRouter final : OpenRouter {
  Bytes target;
  std::size_t at = 0;
  Diversion Route(ByteView head, std::size_t packetSize) override {
    at = 4 + kRouteHeadBytes + head[2] % 32;
    target.clear();
    if (at >= packetSize) return {};
    target.resize(std::min<std::size_t>(std::size_t{head[3]} * 97 + 1, packetSize - at));
    return {at, target};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  SetAcceptAnyTagForFuzzing(true);
  // Three decoders on the same bytes: one opens every packet in place, the others large ones into
  // a buffer of the caller's, the third with a range diverted; they must agree on every payload
  // and on where they fail.
  PacketDecoder inPlace, outOfPlace, routed;
  inPlace.SetCipher(MakeMode(data[0]));
  outOfPlace.SetCipher(MakeMode(data[0]));
  routed.SetCipher(MakeMode(data[0]));
  RawBuffer into, routedInto;
  FuzzRouter router;
  std::size_t piece = 1 + data[1] % 64;
  for (std::size_t off = 2; off < size; off += piece) {
    ByteView bytes(data + off, std::min(piece, size - off));
    inPlace.Feed(bytes);
    outOfPlace.Feed(bytes);
    routed.Feed(bytes);
    while (true) {
      auto next = inPlace.Next();
      auto other = outOfPlace.Next(&into);
      router.target.clear();
      auto third = routed.Next(&routedInto, &router);
      if (next.has_value() != other.has_value() || next.has_value() != third.has_value()) __builtin_trap();
      if (next && next->has_value() != third->has_value()) __builtin_trap();
      if (next && *next) {
        // The payload starts 5 bytes into the packet; the diverted range (which may run on into
        // the padding) must hold what the others opened there, and the rest must match.
        Bytes merged((*third)->begin(), (*third)->end());
        for (std::size_t i = 0; i < router.target.size() && router.at - 5 + i < merged.size(); ++i)
          merged[router.at - 5 + i] = router.target[i];
        if (!std::equal((*next)->begin(), (*next)->end(), merged.begin(), merged.end())) __builtin_trap();
      }
      if (!next || !*next) {
        if (next && *other) __builtin_trap();
        break;
      }
      if (!*other || !std::equal((*next)->begin(), (*next)->end(), (*other)->begin(), (*other)->end()))
        __builtin_trap();
      if ((*next)->size() > kMaxPacketBytes) __builtin_trap();
    }
  }
  return 0;
}
