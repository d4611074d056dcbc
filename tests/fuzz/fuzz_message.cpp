// Every message parser, the host-key signature check and negotiation. The first byte picks the
// parser; the rest is the message after its number.
#include <cstddef>
#include <cstdint>

#include "ssh/algorithms.h"
#include "ssh/hostkey.h"
#include "ssh/messages.h"

using namespace lumo::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t selector = data[0];
  // Copies the selector byte too, which leaves slot 0 free for the message number that the parsers
  // expect in front.
  Bytes payload(data, data + size);
  // The same bytes without slot 0, for parsers that take no message number. It is empty when the
  // input is one byte long.
  ByteView rest(data + 1, size - 1);
  // Writes the number into the shared payload and returns a view of it, not a copy, so a second
  // call would change what an earlier view shows.
  auto as = [&](std::uint8_t type) {
    payload[0] = type;
    return ByteView(payload);
  };
  switch (selector % 24) {
    case 0: {
      auto m = ParseKexInit(as(kMsgKexInit));
      auto client = MakeClientKexInit(DefaultAlgorithms(), true);
      // Negotiation needs both sides, so it runs just for a server message that parsed.
      if (m && client) (void)Negotiate(*client, *m);
      break;
    }
    case 1: (void)ParseKexEcdhReply(as(kMsgKexEcdhReply)); break;
    // SSH gives both key exchange replies the number 31, so the ECDH constant serves here as well.
    case 2: (void)ParseKexDhReply(as(kMsgKexEcdhReply)); break;
    case 3: (void)ParseNewKeys(as(kMsgNewKeys)); break;
    case 4: (void)ParseDisconnect(as(kMsgDisconnect)); break;
    case 5: (void)ParseDebug(as(kMsgDebug)); break;
    case 6: (void)ParseUnimplemented(as(kMsgUnimplemented)); break;
    case 7: (void)ParseExtInfo(as(kMsgExtInfo)); break;
    case 8: (void)ParseServiceAccept(as(kMsgServiceAccept)); break;
    case 9: (void)ParseUserauthFailure(as(kMsgUserauthFailure)); break;
    case 10: (void)ParseUserauthBanner(as(kMsgUserauthBanner)); break;
    case 11: (void)ParseGlobalRequest(as(kMsgGlobalRequest)); break;
    case 12: (void)ParseRequestSuccess(as(kMsgRequestSuccess)); break;
    case 13: {
      auto open = ParseChannelOpen(as(kMsgChannelOpen));
      // The tail is parsed as a forwarded-tcpip one whatever channel type the message names. Case
      // 14 reaches the same parser without a valid open around it.
      if (open) (void)ParseForwardedTcpip(open->typeData);
      break;
    }
    case 14: (void)ParseForwardedTcpip(rest); break;
    case 15: (void)ParseChannelWindowAdjust(as(kMsgChannelWindowAdjust)); break;
    case 16: (void)ParseChannelData(as(kMsgChannelData)); break;
    case 17: (void)ParseChannelExtendedData(as(kMsgChannelExtendedData)); break;
    case 18: (void)ParseChannelRecipient(as(static_cast<std::uint8_t>(kMsgChannelEof + selector % 2))); break;
    case 19: (void)ParseChannelRequest(as(kMsgChannelRequest)); break;
    // Remainders 20 to 23 end here. As 24 is a multiple of 4, they map to the four names in order:
    // a first byte of 46 leaves 22, and 46 % 4 picks index 2, rsa-sha2-512. A new case above would
    // take a name out of reach.
    default: {
      // A key blob and a signature blob, each a string, then the signed data.
      static const char* algorithms[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"};
      WireReader r(rest);
      ByteView key = r.String();
      ByteView sig = r.String();
      ByteView signedData = r.Rest();
      // The three reads run without checks between them, so Ok must be asked before their results
      // are used.
      if (r.Ok()) (void)VerifyHostSignature(algorithms[selector % 4], key, sig, signedData);
      break;
    }
  }
  return 0;
}
