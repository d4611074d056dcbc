/*
 * Translates between SSH message payloads and plain structs. Parsers that expect one message type
 * open a reader that checks the message number, take the fields in wire order, and close with a
 * common check, so a wrong number, a short field or a forbidden tail ends in the same kind of
 * error. Fields are read without testing each one, which works because a failed reader stays
 * failed until that last check. Encoders do the reverse, beginning with the message number and
 * appending fields. Nothing here keeps state between messages or judges whether a message is
 * allowed at this moment.
 */
#include "ssh/messages.h"

#include <algorithm>

namespace lumo::ssh {
namespace {

// ExtInfo entries we are willing to look at (RFC 8308 defines a handful).
constexpr std::uint32_t kMaxExtInfoEntries = 64;

// A number without a name shows up as "unknown" in the text.
core::Error Malformed(std::uint8_t type) {
  return core::Error("malformed " + std::string(MessageName(type)) + " message", kErrProtocol);
}

// Starts a reader after checking the message number.
WireReader Open(ByteView payload, std::uint8_t type) {
  // A mismatch only invalidates the reader instead of returning an error, so callers can go
  // straight on to their fields and let Done report it.
  WireReader r(payload);
  if (r.Byte() != type) r.Invalidate();
  return r;
}

// With exact set, bytes left after the last field are an error. Parsers pass false where the tail
// is tolerated, left for other code, or already taken by Rest.
template <class T>
core::Result<T> Done(const WireReader& r, std::uint8_t type, T value, bool exact) {
  if (!r.Ok() || (exact && !r.AtEnd())) return std::unexpected(Malformed(type));
  return value;
}

// The braces matter: they make a buffer holding the one byte, where parentheses would make one of
// that length.
Bytes Start(std::uint8_t type) { return Bytes{type}; }

}  // namespace

core::Result<KexInit> ParseKexInit(ByteView payload) {
  WireReader r = Open(payload, kMsgKexInit);
  KexInit m;
  ByteView cookie = r.Raw(16);
  // Copied only after a successful read, since a failed one need not yield 16 bytes.
  if (r.Ok()) std::copy(cookie.begin(), cookie.end(), m.cookie.begin());
  // The lists carry no count on the wire; their number is fixed by the array, and EncodeKexInit
  // writes them in the same order.
  for (auto& list : m.lists) list = r.NameList();
  m.firstKexPacketFollows = r.Bool();
  // Has to be read although it is ignored, because the message must end exactly after it.
  std::uint32_t reserved = r.U32();
  (void)reserved;  // RFC 4253 7.1: reserved for future extension
  return Done(r, kMsgKexInit, std::move(m), true);
}

namespace {
// ECDH and classic DH replies share one message number, so the payload cannot tell them apart and
// the caller must say which it expects.
core::Result<KexReply> ParseKexReply(ByteView payload, bool dh) {
  WireReader r = Open(payload, kMsgKexEcdhReply);
  KexReply m;
  m.hostKey = r.String();
  m.serverPublic = dh ? r.Mpint() : r.String();
  m.signature = r.String();
  // A zero mpint has no content bytes and reads as empty. Larger out-of-range values are left to
  // the key check when the secret is derived.
  if (dh && r.Ok() && m.serverPublic.empty()) r.Invalidate();  // f = 0
  return Done(r, kMsgKexEcdhReply, m, true);
}
}  // namespace

core::Result<KexReply> ParseKexEcdhReply(ByteView payload) { return ParseKexReply(payload, false); }
core::Result<KexReply> ParseKexDhReply(ByteView payload) { return ParseKexReply(payload, true); }

// The message is its number alone, so the reader must be at the end right after Open.
core::Status ParseNewKeys(ByteView payload) {
  WireReader r = Open(payload, kMsgNewKeys);
  if (!r.AtEnd()) return std::unexpected(Malformed(kMsgNewKeys));
  return {};
}

core::Result<Disconnect> ParseDisconnect(ByteView payload) {
  WireReader r = Open(payload, kMsgDisconnect);
  Disconnect m;
  m.reason = r.U32();
  m.description = r.Text();
  // Discarded, but still read: a message cut off before the tag is malformed, while bytes after it
  // are let through.
  r.Text();  // language tag
  return Done(r, kMsgDisconnect, m, false);
}

core::Result<DebugMsg> ParseDebug(ByteView payload) {
  WireReader r = Open(payload, kMsgDebug);
  DebugMsg m;
  m.alwaysDisplay = r.Bool();
  m.message = r.Text();
  // The language tag, checked for presence and dropped.
  r.Text();
  return Done(r, kMsgDebug, m, false);
}

core::Result<Unimplemented> ParseUnimplemented(ByteView payload) {
  WireReader r = Open(payload, kMsgUnimplemented);
  Unimplemented m{r.U32()};
  return Done(r, kMsgUnimplemented, m, true);
}

core::Result<ExtInfo> ParseExtInfo(ByteView payload) {
  WireReader r = Open(payload, kMsgExtInfo);
  ExtInfo m;
  std::uint32_t n = r.U32();
  // The count comes from the peer, so it is limited before it drives the loop. A count of 65
  // invalidates the reader and the loop does not start.
  if (n > kMaxExtInfoEntries) r.Invalidate();
  for (std::uint32_t i = 0; i < n && r.Ok(); ++i) {
    std::string_view name = r.Text();
    ByteView value = r.String();
    // A pair is stored only if both halves were read; a truncated one ends the loop and fails the
    // whole message.
    if (r.Ok()) m.extensions.emplace_back(name, value);
  }
  return Done(r, kMsgExtInfo, std::move(m), true);
}

core::Result<ServiceAccept> ParseServiceAccept(ByteView payload) {
  WireReader r = Open(payload, kMsgServiceAccept);
  ServiceAccept m{r.Text()};
  return Done(r, kMsgServiceAccept, m, true);
}

core::Result<UserauthFailure> ParseUserauthFailure(ByteView payload) {
  WireReader r = Open(payload, kMsgUserauthFailure);
  UserauthFailure m;
  m.methods = r.NameList();
  m.partialSuccess = r.Bool();
  return Done(r, kMsgUserauthFailure, std::move(m), true);
}

core::Result<UserauthBanner> ParseUserauthBanner(ByteView payload) {
  WireReader r = Open(payload, kMsgUserauthBanner);
  UserauthBanner m{r.Text()};
  r.Text();
  return Done(r, kMsgUserauthBanner, m, true);
}

// What follows wantReply depends on the request's name, so it is handed over undecoded.
core::Result<GlobalRequest> ParseGlobalRequest(ByteView payload) {
  WireReader r = Open(payload, kMsgGlobalRequest);
  GlobalRequest m;
  m.name = r.Text();
  m.wantReply = r.Bool();
  m.data = r.Rest();
  return Done(r, kMsgGlobalRequest, m, false);
}

// The result is a view and not a copy, so the payload must outlive it. The layout depends on the
// request being answered, which only the caller knows.
core::Result<ByteView> ParseRequestSuccess(ByteView payload) {
  WireReader r = Open(payload, kMsgRequestSuccess);
  ByteView data = r.Rest();
  return Done(r, kMsgRequestSuccess, data, false);
}

// The fields up to maxPacket are common to every channel type. The rest is kept raw for a parser
// of that type, such as ParseForwardedTcpip.
core::Result<ChannelOpen> ParseChannelOpen(ByteView payload) {
  WireReader r = Open(payload, kMsgChannelOpen);
  ChannelOpen m;
  m.type = r.Text();
  m.sender = r.U32();
  m.window = r.U32();
  m.maxPacket = r.U32();
  m.typeData = r.Rest();
  return Done(r, kMsgChannelOpen, m, false);
}

// Takes the typeData of a channel open, which has no message number of its own, so it builds its
// reader directly.
core::Result<ForwardedTcpip> ParseForwardedTcpip(ByteView typeData) {
  WireReader r(typeData);
  ForwardedTcpip m;
  m.connectedAddress = r.Text();
  m.connectedPort = r.U32();
  m.originatorAddress = r.Text();
  m.originatorPort = r.U32();
  // Ports travel as 32-bit numbers but must fit in 16 bits: 65535 passes and 65536 is refused.
  if (!r.Ok() || m.connectedPort > 65535 || m.originatorPort > 65535)
    return core::Fail("malformed forwarded-tcpip channel data", kErrProtocol);
  return m;
}

// Only the layout is checked; the increment is passed on as sent, up to 4294967295.
core::Result<ChannelWindowAdjust> ParseChannelWindowAdjust(ByteView payload) {
  WireReader r = Open(payload, kMsgChannelWindowAdjust);
  ChannelWindowAdjust m;
  m.recipient = r.U32();
  m.bytes = r.U32();
  return Done(r, kMsgChannelWindowAdjust, m, true);
}

// The data string must fill the payload exactly: after 1 byte of type, 4 of channel and 4 of
// length, a 109-byte payload carries 100 bytes.
core::Result<ChannelData> ParseChannelData(ByteView payload) {
  WireReader r = Open(payload, kMsgChannelData);
  ChannelData m;
  m.recipient = r.U32();
  m.data = r.String();
  return Done(r, kMsgChannelData, m, true);
}

// Like plain channel data with a type code before the string; in SSH, code 1 is standard error.
core::Result<ChannelExtendedData> ParseChannelExtendedData(ByteView payload) {
  WireReader r = Open(payload, kMsgChannelExtendedData);
  ChannelExtendedData m;
  m.recipient = r.U32();
  m.type = r.U32();
  m.data = r.String();
  return Done(r, kMsgChannelExtendedData, m, true);
}

// Serves six messages that all begin with the number and the recipient channel, so a caller can
// find the channel before looking at anything else.
core::Result<ChannelRecipient> ParseChannelRecipient(ByteView payload) {
  // An empty payload becomes type 0, which is none of the six, so it is rejected without reading
  // payload[0].
  std::uint8_t type = payload.empty() ? 0 : payload[0];
  if (type != kMsgChannelEof && type != kMsgChannelClose && type != kMsgChannelSuccess &&
      type != kMsgChannelFailure && type != kMsgChannelOpenConfirmation && type != kMsgChannelOpenFailure)
    return std::unexpected(Malformed(type));
  WireReader r(payload);
  r.Byte();
  ChannelRecipient m{r.U32()};
  // Not exact, because open confirmations and open failures have more fields after the channel
  // number.
  return Done(r, type, m, false);
}

// Stops after wantReply. The data that depends on the request type stays unread in the payload,
// hence the inexact check.
core::Result<ChannelRequest> ParseChannelRequest(ByteView payload) {
  WireReader r = Open(payload, kMsgChannelRequest);
  ChannelRequest m;
  m.recipient = r.U32();
  m.type = r.Text();
  m.wantReply = r.Bool();
  return Done(r, kMsgChannelRequest, m, false);
}

// The cookie has a fixed size and goes out without a length prefix. The exchange hash covers these
// exact bytes, so the payload that is sent must also be the one that is hashed.
Bytes EncodeKexInit(const KexInit& msg) {
  Bytes out = Start(kMsgKexInit);
  WireWriter w(out);
  w.Raw(ByteView(msg.cookie));
  for (const auto& list : msg.lists) w.NameList(list);
  w.Bool(msg.firstKexPacketFollows).U32(0);
  return out;
}

Bytes EncodeDisconnect(std::uint32_t reason, std::string_view description) {
  Bytes out = Start(kMsgDisconnect);
  // The last string is an empty language tag, which the message format requires to be present.
  WireWriter(out).U32(reason).String(description).String("");
  return out;
}

Bytes EncodeUnimplemented(std::uint32_t sequence) {
  Bytes out = Start(kMsgUnimplemented);
  WireWriter(out).U32(sequence);
  return out;
}

Bytes EncodeServiceRequest(std::string_view service) {
  Bytes out = Start(kMsgServiceRequest);
  WireWriter(out).String(service);
  return out;
}

// The "none" method usually fails on purpose: the failure reply lists the methods the server will
// accept.
Bytes EncodeUserauthNone(std::string_view user) {
  Bytes out = Start(kMsgUserauthRequest);
  WireWriter(out).String(user).String("ssh-connection").String("none");
  return out;
}

Bytes EncodeUserauthPassword(std::string_view user, std::string_view password) {
  Bytes out = Start(kMsgUserauthRequest);
  // False marks an ordinary login; true would announce a password change, with a second password
  // after this one.
  WireWriter(out).String(user).String("ssh-connection").String("password").Bool(false).String(password);
  return out;
}

// The data is appended without a length prefix, so it must already be encoded in the form the
// named request expects.
Bytes EncodeGlobalRequest(std::string_view name, bool wantReply, ByteView data) {
  Bytes out = Start(kMsgGlobalRequest);
  WireWriter(out).String(name).Bool(wantReply).Raw(data);
  return out;
}

// The recipient is the peer's channel number and the sender is ours. Swapping them would make the
// peer look up the wrong channel.
Bytes EncodeOpenConfirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window,
                             std::uint32_t maxPacket) {
  Bytes out = Start(kMsgChannelOpenConfirmation);
  WireWriter(out).U32(recipient).U32(sender).U32(window).U32(maxPacket);
  return out;
}

Bytes EncodeOpenFailure(std::uint32_t recipient, std::uint32_t reason, std::string_view description) {
  Bytes out = Start(kMsgChannelOpenFailure);
  WireWriter(out).U32(recipient).U32(reason).String(description).String("");
  return out;
}

Bytes EncodeWindowAdjust(std::uint32_t recipient, std::uint32_t bytes) {
  Bytes out = Start(kMsgChannelWindowAdjust);
  WireWriter(out).U32(recipient).U32(bytes);
  return out;
}

// Fits only messages whose whole body is the channel number, such as EOF or CLOSE. Open
// confirmations and failures carry more and have their own encoders.
Bytes EncodeChannelRecipient(MsgType type, std::uint32_t recipient) {
  Bytes out = Start(type);
  WireWriter(out).U32(recipient);
  return out;
}

// Produces a bare fragment with no message number, meant to follow fields that are already
// encoded.
Bytes EncodeForwardTail(std::string_view address, std::uint32_t port) {
  Bytes out;
  WireWriter(out).String(address).U32(port);
  return out;
}

// The names are string literals, so the views stay valid indefinitely. Numbers shared by two
// messages get one name: a group 14 reply is also shown as KEX_ECDH_REPLY.
std::string_view MessageName(std::uint8_t type) {
  switch (type) {
    case kMsgDisconnect: return "DISCONNECT";
    case kMsgIgnore: return "IGNORE";
    case kMsgUnimplemented: return "UNIMPLEMENTED";
    case kMsgDebug: return "DEBUG";
    case kMsgServiceRequest: return "SERVICE_REQUEST";
    case kMsgServiceAccept: return "SERVICE_ACCEPT";
    case kMsgExtInfo: return "EXT_INFO";
    case kMsgKexInit: return "KEXINIT";
    case kMsgNewKeys: return "NEWKEYS";
    case kMsgKexEcdhInit: return "KEX_ECDH_INIT";
    case kMsgKexEcdhReply: return "KEX_ECDH_REPLY";
    case kMsgUserauthRequest: return "USERAUTH_REQUEST";
    case kMsgUserauthFailure: return "USERAUTH_FAILURE";
    case kMsgUserauthSuccess: return "USERAUTH_SUCCESS";
    case kMsgUserauthBanner: return "USERAUTH_BANNER";
    case kMsgUserauthPasswdChangereq: return "USERAUTH_PASSWD_CHANGEREQ";
    case kMsgGlobalRequest: return "GLOBAL_REQUEST";
    case kMsgRequestSuccess: return "REQUEST_SUCCESS";
    case kMsgRequestFailure: return "REQUEST_FAILURE";
    case kMsgChannelOpen: return "CHANNEL_OPEN";
    case kMsgChannelOpenConfirmation: return "CHANNEL_OPEN_CONFIRMATION";
    case kMsgChannelOpenFailure: return "CHANNEL_OPEN_FAILURE";
    case kMsgChannelWindowAdjust: return "CHANNEL_WINDOW_ADJUST";
    case kMsgChannelData: return "CHANNEL_DATA";
    case kMsgChannelExtendedData: return "CHANNEL_EXTENDED_DATA";
    case kMsgChannelEof: return "CHANNEL_EOF";
    case kMsgChannelClose: return "CHANNEL_CLOSE";
    case kMsgChannelRequest: return "CHANNEL_REQUEST";
    case kMsgChannelSuccess: return "CHANNEL_SUCCESS";
    case kMsgChannelFailure: return "CHANNEL_FAILURE";
    default: return "unknown";
  }
}

}  // namespace lumo::ssh
