// Internal: the state of one client connection and the coroutines that drive it. One reader
// (reads packets and dispatches them by type), one writer (seals queued packets in order and
// writes them in batches), and a keepalive ticker. Everything runs on the connection's executor,
// so the state needs no locks. When the connection ends, for any reason, Fail() wakes every
// waiter with the cause.
//
// Outbound order: key exchange packets first, then control packets (replies, adjusts,
// confirmations, requests) in FIFO order, then one packet per channel round-robin. From our
// KEXINIT until our NEWKEYS only key exchange packets leave (RFC 4253 7.1); the rest wait as
// plaintext and are sealed with whatever keys are current when they are dequeued.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock_timer.h"
#include "ssh/algorithms.h"
#include "ssh/channel.h"
#include "ssh/config.h"
#include "ssh/connection.h"
#include "ssh/event.h"
#include "ssh/kex.h"
#include "ssh/messages.h"
#include "ssh/packet_codec.h"
#include "ssh/version.h"

namespace lumo::ssh {

// Bytes a channel holds for sending before async_write_some waits.
inline constexpr std::size_t kChannelSendBufferBytes = 256 * 1024;
// A drained send queue keeps no more room than this.
inline constexpr std::size_t kChannelIdleSendBytes = 32 * 1024;
// Largest data chunk per CHANNEL_DATA packet: OpenSSH's CHAN_TCP_PACKET_DEFAULT.
inline constexpr std::size_t kMaxChannelPacketBytes = 32 * 1024;
// The writer seals about this much before one gathered write.
inline constexpr std::size_t kWriteBatchBytes = 256 * 1024;
// One socket read.
inline constexpr std::size_t kReadChunkBytes = 256 * 1024;
// Global requests awaiting a reply at once.
inline constexpr std::size_t kMaxPendingRequests = 256;
// Replies and window adjustments waiting for the socket: past this the reader stops taking
// packets until the writer drains them, so a server that floods requests without reading our
// answers cannot grow our memory. Each queued packet counts its payload and bookkeeping.
inline constexpr std::size_t kControlQueueBytes = 256 * 1024;
inline constexpr std::size_t kQueuedPacketCost = 64;
// While our key exchange is in flight the queue cannot drain, so the reader cannot pause; a
// server that piles this much up meanwhile is hostile.
inline constexpr std::size_t kControlQueueHardBytes = 16 * kControlQueueBytes;
// Packets after which we re-key regardless of bytes (OpenSSH MAX_PACKETS).
inline constexpr std::uint64_t kRekeyPackets = std::uint64_t{1} << 31;

struct ListenerState {
  explicit ListenerState(const boost::asio::any_io_executor& ex) : event(ex) {}
  std::string address;
  std::uint16_t port = 0;
  bool active = false;  // the server accepted the forward
  bool closed = false;
  std::deque<std::shared_ptr<ChannelCore>> backlog;
  Event event;
};

// Channel data waiting for its reader: bytes [begin, end) of a buffer that is either a copy or
// the whole packet it arrived in; bytes.size() is end, and later data may go into its spare
// capacity.
struct RxChunk {
  RawBuffer bytes;
  std::size_t begin = 0, end = 0;
};
// What a waiting chunk costs besides its buffer: the record in the queue and the allocation.
inline constexpr std::size_t kRxChunkOverheadBytes = 64;
// A chunk started for a small packet has at least this much room, so the next small packets
// are appended to it; it grows by doubling from there.
inline constexpr std::size_t kRxChunkMinBytes = 512;

class ChannelCore {
 public:
  ChannelCore(std::shared_ptr<Mux> mux, std::uint32_t localId);

  std::shared_ptr<Mux> mux;
  std::uint32_t localId;
  std::uint32_t remoteId = 0;
  // What the server may still send, the most we grant, and bytes read but not yet granted again.
  std::uint32_t localWindow = 0;
  std::uint32_t localWindowMax = 0;
  std::uint32_t credit = 0;
  std::uint64_t remoteWindow = 0;
  std::uint32_t remoteMaxPacket = 0;

  std::deque<RxChunk> rx;
  std::size_t rxHeld = 0;  // memory rx holds: capacities and kRxChunkOverheadBytes each
  Bytes tx;
  std::size_t txHead = 0;

  bool eofReceived = false, closeReceived = false;
  bool eofQueued = false, eofSent = false, closeQueued = false, closeSent = false;
  bool dead = false;        // the connection ended
  bool inSendRing = false;  // listed for the writer

  IoHandler pendingRead;
  boost::asio::mutable_buffer readBuffer;
  std::size_t readFilled = 0;  // bytes put straight into readBuffer, completed after the batch
  bool inFilledReads = false;  // listed in Mux::filledReads_
  IoHandler pendingWrite;
  boost::asio::const_buffer writeBuffer;
  IoHandler pendingCloseWait;

  std::string originatorAddress, connectedAddress;
  std::uint16_t originatorPort = 0, connectedPort = 0;

  [[nodiscard]] std::size_t TxBytes() const { return tx.size() - txHead; }
  // Whether the writer has something to send now.
  [[nodiscard]] bool HasSendWork() const;
};

struct PendingReply {
  bool done = false;
  std::optional<std::uint32_t> sequence;  // of the sealed request, to match UNIMPLEMENTED
  core::Result<GlobalReply> result;
  // Runs in the reader when the reply arrives, before any later packet is handled.
  std::function<void(bool accepted, ByteView data)> onReply;
};

struct OutboundPacket {
  Bytes payload;
  bool secret = false;                        // wiped once sealed
  std::unique_ptr<PacketCipher> switchSealTo;  // NEWKEYS: our new keys take effect after it
  std::shared_ptr<PendingReply> reply;        // a global request: learns its sequence number
};

// One key exchange in progress, from the first KEXINIT to both NEWKEYS.
struct KexRun {
  Bytes clientKexInit, serverKexInit;
  bool sentKexInit = false, gotKexInit = false;
  Negotiated algorithms;
  const KexInfo* info = nullptr;
  std::unique_ptr<KexMethod> method;
  bool ignoreGuess = false;
  std::unique_ptr<PacketCipher> pendingOpen;
  bool sentNewKeys = false, gotNewKeys = false;
};

// Opens channel data straight into the buffer of a reader already waiting for it, when all of
// it fits, saving a copy of bulk data; then remembers that packet until its data is handled.
class DirectReads final : public OpenRouter {
 public:
  explicit DirectReads(const std::vector<std::shared_ptr<ChannelCore>>& channels) : channels_(channels) {}
  Diversion Route(ByteView head, std::size_t packetSize) override;
  // Whether the data of the packet being handled, `bytes` long, was opened into ch's read buffer
  // where the reader's next bytes go. Answers true once.
  bool Took(const ChannelCore& ch, std::size_t bytes);
  void Forget() { to_ = nullptr; }

 private:
  const std::vector<std::shared_ptr<ChannelCore>>& channels_;  // by local id, as in Mux
  const std::uint8_t* to_ = nullptr;
  std::size_t bytes_ = 0;
};

class Mux : public std::enable_shared_from_this<Mux> {
  friend struct MuxProbe;  // the session fuzz target drives Dispatch without a peer

 public:
  Mux(boost::asio::any_io_executor ex, ClientConfig config);
  ~Mux();

  // connection.cpp / auth.cpp
  boost::asio::awaitable<core::Status> Handshake(std::string host, std::uint16_t port);
  void Close();
  boost::asio::awaitable<core::Status> Wait();
  boost::asio::awaitable<void> Drained();
  boost::asio::awaitable<core::Result<GlobalReply>> SendRequest(std::string name, bool wantReply, Bytes payload,
                                                                std::function<void(bool, ByteView)> onReply = {});
  boost::asio::awaitable<core::Result<std::shared_ptr<RemoteListener>>> ListenTcpip(std::string address,
                                                                                     std::uint16_t port);
  boost::asio::awaitable<core::Result<std::shared_ptr<Channel>>> Accept(const std::string& address,
                                                                        std::uint16_t port);
  void CancelForward(const std::string& address, std::uint16_t port);

  // channel.cpp
  void ChannelStartRead(const std::shared_ptr<ChannelCore>& ch, boost::asio::mutable_buffer buffer, IoHandler h);
  void ChannelStartWrite(const std::shared_ptr<ChannelCore>& ch, boost::asio::const_buffer buffer, IoHandler h);
  void ChannelCancelRead(const std::shared_ptr<ChannelCore>& ch);
  void ChannelShutdownWrite(const std::shared_ptr<ChannelCore>& ch);
  void ChannelStartCloseWait(const std::shared_ptr<ChannelCore>& ch, IoHandler h);
  void ChannelClose(const std::shared_ptr<ChannelCore>& ch);

  const boost::asio::any_io_executor& Executor() const { return executor_; }
  const std::string& ServerVersion() const { return serverVersion_; }
  bool IsOpen() const { return !closed_ && authenticated_; }
  std::size_t ReceivedBytesHeld() const { return rxHeldBytes_; }
  std::size_t SendBytesHeld() const;

  // Ends the connection with `error`; sends DISCONNECT with `reason` first when non-zero.
  void Fail(core::Error error, std::uint32_t reason = 0);

 private:
  // transport.cpp
  boost::asio::awaitable<void> ReaderLoop(std::shared_ptr<Mux> self);
  boost::asio::awaitable<void> WriterLoop(std::shared_ptr<Mux> self);
  core::Status Dispatch(ByteView payload);
  core::Status DispatchTransport(std::uint8_t type, ByteView payload);
  core::Status StartKex();
  core::Status HandleKexInit(ByteView payload);
  core::Status HandleKexReply(ByteView payload);
  core::Status HandleNewKeys(ByteView payload);
  void FinishKexIfDone();
  void MaybeRekey();
  core::Status FillBatch(SendBuffer& out);
  core::Status SealOne(OutboundPacket& packet, SendBuffer& out);
  void QueueKex(Bytes payload, std::unique_ptr<PacketCipher> switchTo = nullptr);

  // mux.cpp
  core::Status DispatchConnection(std::uint8_t type, ByteView payload);
  core::Status HandleGlobalRequest(ByteView payload);
  core::Status HandleReply(bool accepted, ByteView payload);
  void QueueControl(Bytes payload, bool secret = false, std::shared_ptr<PendingReply> reply = nullptr);
  [[nodiscard]] bool ControlQueueFull() const { return controlBytes_ >= kControlQueueBytes && !kexSending_; }
  void HandleUnimplemented(std::uint32_t sequence);
  boost::asio::awaitable<void> KeepaliveLoop(std::shared_ptr<Mux> self);
  void NotifyWriter() { writerEvent_.Notify(); }

  // forward.cpp
  core::Status HandleChannelOpen(ByteView payload);
  std::shared_ptr<ListenerState> FindListener(std::string_view address, std::uint32_t port);

  // channel.cpp
  core::Status HandleChannelMessage(std::uint8_t type, ByteView payload);
  std::shared_ptr<ChannelCore> ChannelFor(std::uint32_t localId);
  std::shared_ptr<ChannelCore> NewChannel();
  void FreeChannelIfDone(const std::shared_ptr<ChannelCore>& ch);
  void MarkSendReady(const std::shared_ptr<ChannelCore>& ch);
  bool SealChannelPacket(SendBuffer& out, core::Status& status);
  // atOnce: the caller is ready for the application to run inside this call (see Complete).
  void DeliverRead(ChannelCore& ch, bool atOnce = false);
  void DeliverWrite(ChannelCore& ch);
  void DeliverCloseWait(ChannelCore& ch);
  void ReturnCredit(ChannelCore& ch, std::size_t n);
  void SendCredit(ChannelCore& ch);
  void HoldRx(ChannelCore& ch, ByteView data);
  void ReleaseRx(ChannelCore& ch, std::size_t cost);
  void DropRx(ChannelCore& ch);
  void FailChannel(ChannelCore& ch);
  void CompleteFilledReads(bool atOnce = false);
  RawBuffer TakeSpareChunk();
  void KeepSpareTx(Bytes& tx);

  // auth.cpp
  boost::asio::awaitable<core::Result<Bytes>> NextAuthMessage();
  boost::asio::awaitable<core::Status> Login();

  boost::asio::any_io_executor executor_;
  ClientConfig config_;
  boost::asio::ip::tcp::socket socket_;
  std::string hostAddress_;
  std::string clientVersion_ = ClientIdentification();
  std::string serverVersion_;

  PacketEncoder encoder_;
  PacketDecoder decoder_;
  std::optional<KexRun> kex_;
  bool kexSending_ = false;        // our KEXINIT is out, our NEWKEYS not yet
  bool firstKexDone_ = false;
  bool firstNewKeysReceived_ = false;
  bool firstPacketWasKexInit_ = false;
  bool sawFirstPacket_ = false;
  bool strict_ = false;
  Bytes sessionId_;
  Bytes hostKeyBlob_;
  core::Clock::TimePoint lastKex_;

  std::deque<OutboundPacket> kexQueue_, controlQueue_;
  std::deque<std::shared_ptr<ChannelCore>> sendRing_;
  Event writerEvent_;
  std::size_t controlBytes_ = 0;  // cost of controlQueue_
  Event controlRoomEvent_;        // the writer took from controlQueue_, or the connection ended
  Event stateEvent_;  // key exchange finished, auth message arrived, connection ended

  std::deque<Bytes> authInbox_;
  bool serviceAccepted_ = false;
  bool authenticated_ = false;

  std::deque<std::shared_ptr<PendingReply>> replies_;
  Event replyEvent_;

  std::vector<std::shared_ptr<ChannelCore>> channels_;  // by local id; null when free
  std::vector<std::uint32_t> freeIds_;
  std::vector<RawBuffer> spareChunks_;  // drained receive chunks, reused by every channel
  std::vector<Bytes> spareTx_;          // drained send queues, reused by every channel
  std::size_t spareTxBytes_ = 0;        // their room in total
  std::size_t rxHeldBytes_ = 0;         // every channel's rxHeld
  bool creditHeldBack_ = false;         // some channel's window waits for rxHeldBytes_ to fall
  // Large packets are opened here; channel data that has to wait for its reader keeps the
  // whole buffer instead of a copy, and a spare takes its place.
  RawBuffer openBuffer_;
  DirectReads directReads_{channels_};
  // Channels whose waiting reader got data straight from packets of the current read; their
  // reads complete once every packet of that read is handled, with all of it at once.
  std::vector<std::shared_ptr<ChannelCore>> filledReads_;
  std::size_t openChannels_ = 0;
  std::vector<std::shared_ptr<ListenerState>> listeners_;

  core::ClockTimer keepaliveTimer_;
  boost::asio::steady_timer closeTimer_;
  bool receivedSinceTick_ = false;
  int missedKeepalives_ = 0;

  bool started_ = false;
  bool transportRunning_ = false;  // reader and writer coroutines spawned
  bool closed_ = false;
  bool closedByUs_ = false;
  bool disconnecting_ = false;  // DISCONNECT queued; the writer closes the socket after it
  bool writerDone_ = false;     // the writer has ended and closed the socket
  std::optional<core::Error> error_;
  std::uint64_t rekeyBytes_;
};

}  // namespace lumo::ssh
