// One record per wire message we send or receive (RFC 4250 4.1 numbers), with its parser and
// encoder. Parsers read only through WireReader and return views into the payload: a parsed
// record is valid while the payload is. Transport and key exchange messages with trailing bytes
// are rejected; connection-layer messages may carry request-specific tails.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ssh/wire.h"

namespace lumo::ssh {

// DispatchConnection also routes by range: 50 to 79 counts as authentication, and 91 to 100 goes
// to HandleChannelMessage without a case per name.
enum MsgType : std::uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,  // also KEXDH_INIT
  kMsgKexEcdhReply = 31, // also KEXDH_REPLY
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  // RFC 4252 leaves 60 to 79 to the authentication method in use, so 60 has this meaning only
  // during password authentication.
  kMsgUserauthPasswdChangereq = 60,
  kMsgGlobalRequest = 80,
  // Replies name no request: HandleReply pairs each with the oldest entry in the queue, so send
  // order is the only link.
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Zero is not a reason here: Mux::Fail takes it to mean closing without sending DISCONNECT.
enum DisconnectReason : std::uint32_t {
  kDisconnectProtocolError = 2,
  kDisconnectKeyExchangeFailed = 3,
  kDisconnectMacError = 5,
  // With this reason Mux::Fail sends the text "closed"; the real cause, such as a keepalive
  // timeout, stays in the local error.
  kDisconnectByApplication = 11,
};

enum OpenFailureReason : std::uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

// Name-list positions in KEXINIT.
enum KexList : std::size_t {
  // The order is that of the wire, counted from 0, so kKexListCount comes out as 10 and sizes
  // KexInit::lists.
  kKexAlgorithms, kHostKeyAlgorithms, kCipherC2S, kCipherS2C, kMacC2S, kMacS2C,
  kCompressionC2S, kCompressionS2C, kLanguageC2S, kLanguageS2C, kKexListCount
};

// Unlike the records made of views, this one owns its strings and cookie, so it can outlive the
// payload.
struct KexInit {
  std::array<std::uint8_t, 16> cookie{};
  std::array<std::vector<std::string>, kKexListCount> lists;
  // The sender guessed the algorithms and has already sent its first exchange packet, which must
  // be skipped if the guess was wrong.
  bool firstKexPacketFollows = false;
};

// KEX_ECDH_REPLY (RFC 5656 4) and KEXDH_REPLY (RFC 4253 8): for DH `serverPublic` is f as an
// unsigned big-endian number.
struct KexReply {
  ByteView hostKey;
  ByteView serverPublic;
  ByteView signature;
};

struct Disconnect { std::uint32_t reason = 0; std::string_view description; };
struct DebugMsg { bool alwaysDisplay = false; std::string_view message; };
// Number of the rejected packet. If requests sealed as 7 and 9 are waiting and 7 comes back,
// HandleUnimplemented drops the first, and the next reply pairs with 9.
struct Unimplemented { std::uint32_t sequence = 0; };
struct ExtInfo { std::vector<std::pair<std::string_view, ByteView>> extensions; };
struct ServiceAccept { std::string_view name; };
// With partialSuccess the last method was accepted, but the server wants another one from the list
// as well.
struct UserauthFailure { std::vector<std::string> methods; bool partialSuccess = false; };
struct UserauthBanner { std::string_view message; };
struct GlobalRequest { std::string_view name; bool wantReply = false; ByteView data; };
struct ChannelOpen {
  std::string_view type;
  // All from the server's side: its own channel number, which our messages must carry as
  // recipient, and the limits on what we may send.
  std::uint32_t sender = 0, window = 0, maxPacket = 0;
  ByteView typeData;
};
// Ports are 32 bits on the wire but 16 in ListenerState, so narrowing 65558 unchecked would give
// 22.
struct ForwardedTcpip {
  std::string_view connectedAddress;
  std::uint32_t connectedPort = 0;
  std::string_view originatorAddress;
  std::uint32_t originatorPort = 0;
};
struct ChannelWindowAdjust { std::uint32_t recipient = 0, bytes = 0; };
struct ChannelData { std::uint32_t recipient = 0; ByteView data; };
struct ChannelExtendedData { std::uint32_t recipient = 0, type = 0; ByteView data; };
// The number is the receiver's own: in a message from the server it is our local channel id.
struct ChannelRecipient { std::uint32_t recipient = 0; };  // EOF, CLOSE, SUCCESS, FAILURE
// Keeps no request-specific tail; a handler that needs one has to read it from the payload.
struct ChannelRequest { std::uint32_t recipient = 0; std::string_view type; bool wantReply = false; };

// Each parser takes the whole payload, message number included, and checks that number.
[[nodiscard]] core::Result<KexInit> ParseKexInit(ByteView payload);
[[nodiscard]] core::Result<KexReply> ParseKexEcdhReply(ByteView payload);
// Shares number 31 with the ECDH reply, so the negotiated method must pick the parser. Here f is a
// signed mpint, in which 0x80 travels as 00 80.
[[nodiscard]] core::Result<KexReply> ParseKexDhReply(ByteView payload);
[[nodiscard]] core::Status ParseNewKeys(ByteView payload);
[[nodiscard]] core::Result<Disconnect> ParseDisconnect(ByteView payload);
[[nodiscard]] core::Result<DebugMsg> ParseDebug(ByteView payload);
[[nodiscard]] core::Result<Unimplemented> ParseUnimplemented(ByteView payload);
[[nodiscard]] core::Result<ExtInfo> ParseExtInfo(ByteView payload);
[[nodiscard]] core::Result<ServiceAccept> ParseServiceAccept(ByteView payload);
[[nodiscard]] core::Result<UserauthFailure> ParseUserauthFailure(ByteView payload);
[[nodiscard]] core::Result<UserauthBanner> ParseUserauthBanner(ByteView payload);
[[nodiscard]] core::Result<GlobalRequest> ParseGlobalRequest(ByteView payload);
[[nodiscard]] core::Result<ByteView> ParseRequestSuccess(ByteView payload);  // the reply data
[[nodiscard]] core::Result<ChannelOpen> ParseChannelOpen(ByteView payload);
// Takes ChannelOpen::typeData, not a whole payload, so there is no message number to check.
[[nodiscard]] core::Result<ForwardedTcpip> ParseForwardedTcpip(ByteView typeData);
[[nodiscard]] core::Result<ChannelWindowAdjust> ParseChannelWindowAdjust(ByteView payload);
[[nodiscard]] core::Result<ChannelData> ParseChannelData(ByteView payload);
[[nodiscard]] core::Result<ChannelExtendedData> ParseChannelExtendedData(ByteView payload);
[[nodiscard]] core::Result<ChannelRecipient> ParseChannelRecipient(ByteView payload);  // 96, 97, 99, 100
[[nodiscard]] core::Result<ChannelRequest> ParseChannelRequest(ByteView payload);

// The exchange hash covers these exact bytes, so keep the encoded payload rather than encoding
// again.
[[nodiscard]] Bytes EncodeKexInit(const KexInit& msg);
[[nodiscard]] Bytes EncodeDisconnect(std::uint32_t reason, std::string_view description);
[[nodiscard]] Bytes EncodeUnimplemented(std::uint32_t sequence);
[[nodiscard]] Bytes EncodeServiceRequest(std::string_view service);
[[nodiscard]] Bytes EncodeUserauthNone(std::string_view user);
// The result holds the password in plain form; queue it with `secret` set so that it is wiped once
// sealed.
[[nodiscard]] Bytes EncodeUserauthPassword(std::string_view user, std::string_view password);
[[nodiscard]] Bytes EncodeGlobalRequest(std::string_view name, bool wantReply, ByteView data);
// `recipient` is the server's channel number and `sender` ours; swapped arguments would still
// compile.
[[nodiscard]] Bytes EncodeOpenConfirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window,
                                           std::uint32_t maxPacket);
[[nodiscard]] Bytes EncodeOpenFailure(std::uint32_t recipient, std::uint32_t reason, std::string_view description);
[[nodiscard]] Bytes EncodeWindowAdjust(std::uint32_t recipient, std::uint32_t bytes);
[[nodiscard]] Bytes EncodeChannelRecipient(MsgType type, std::uint32_t recipient);  // EOF, CLOSE, FAILURE
// The tail of "tcpip-forward" and "cancel-tcpip-forward": string address, uint32 port.
[[nodiscard]] Bytes EncodeForwardTail(std::string_view address, std::uint32_t port);

[[nodiscard]] std::string_view MessageName(std::uint8_t type);

}  // namespace lumo::ssh
