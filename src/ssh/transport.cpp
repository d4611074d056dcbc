// The transport layer of a connection (RFC 4253): identification, the read and write loops,
// key exchange and re-exchange, and the strict key exchange rules.
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "logging/logger.h"
#include "ssh/hostkey.h"
#include "ssh/mux.h"

namespace lumo::ssh {

namespace asio = boost::asio;

namespace {

core::Error Protocol(std::string text) { return core::Error(std::move(text), kErrProtocol); }

// sshd leaves Nagle on for connections without a terminal, so its second small packet (a
// channel's first data behind CHANNEL_OPEN, say) waits for our ACK, which Linux delays by up to
// 40 ms: a small read is acknowledged at once. In a bulk transfer Linux may also hold back the
// ACK of a read shorter than a segment until more arrives; asking for one every 128 KiB read
// made uploads through sshd faster in the benchmark. The flag wears off, so it is set each
// time, and only after a read that drained the socket (a full one is followed by another).
constexpr std::size_t kQuickAckBelowBytes = 16 * 1024;
constexpr std::size_t kQuickAckEveryBytes = 128 * 1024;

void AckQuickly(boost::asio::ip::tcp::socket& socket) {
#if defined(__linux__) && defined(TCP_QUICKACK)
  int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
  (void)socket;
#endif
}

std::uint32_t ReasonFor(const core::Error& e) {
  if (e.Is(kErrMac)) return kDisconnectMacError;
  if (e.Is(kErrKex) || e.Is(kErrHostKey)) return kDisconnectKeyExchangeFailed;
  return kDisconnectProtocolError;
}

}  // namespace

asio::awaitable<void> Mux::ReaderLoop([[maybe_unused]] std::shared_ptr<Mux> self) {
  boost::system::error_code ec;
  {
    // Identification first; what follows it in the same read belongs to the packet decoder.
    // The chunk is not zeroed and lives only for this exchange: kept in the frame, it stayed
    // resident for the life of the connection.
    VersionLineReader versionReader;
    RawBuffer chunk(kReadChunkBytes);
    while (!closed_ && serverVersion_.empty()) {
      std::size_t n =
          co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) co_return;
      if (ec) {
        Fail(core::Error(ec == asio::error::eof ? "connection closed by the server before it identified itself"
                                                : "connection lost during the identification exchange: " + ec.message(),
                         kErrClosed));
        co_return;
      }
      std::size_t used = 0;
      auto line = versionReader.Feed(ByteView(chunk.data(), n), used);
      if (!line) {
        Fail(line.error(), kDisconnectProtocolError);
        co_return;
      }
      if (*line) {
        serverVersion_ = **line;
        logging::Debug("SSH server identification: {}", SanitizeText(serverVersion_, 255));
        decoder_.Feed(ByteView(chunk.data() + used, n - used));
      }
    }
  }
  std::size_t unackedReadBytes = 0;  // read since we last asked for an ACK at once
  while (!closed_) {
    while (!closed_) {
      directReads_.Forget();
      auto packet = decoder_.Next(&openBuffer_, &directReads_);
      if (!packet) {
        Fail(packet.error(), ReasonFor(packet.error()));
        co_return;
      }
      if (!*packet) {
        // The application may run now, before our next socket read: it then asks for more in
        // time for the next batch to go straight into its buffer instead of a receive chunk.
        CompleteFilledReads(true);
        break;
      }
      receivedSinceTick_ = true;
      if (auto st = Dispatch(**packet); !st) {
        Fail(st.error(), st.error().Is(kErrClosed) ? 0 : ReasonFor(st.error()));
        co_return;
      }
      MaybeRekey();
    }
    if (closed_) co_return;
    if (controlBytes_ >= kControlQueueHardBytes) {
      Fail(Protocol("the server sends requests much faster than it reads our answers"), kDisconnectProtocolError);
      co_return;
    }
    // Back-pressure: packets already decoded above are handled; the next read waits for room.
    while (!closed_ && ControlQueueFull()) co_await controlRoomEvent_.Wait();
    if (closed_) co_return;
    auto room = decoder_.Prepare(kReadChunkBytes);
    std::size_t n = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    if (ec) {
      Fail(core::Error(ec == asio::error::eof ? "connection closed by the server"
                                              : "connection lost: " + ec.message(),
                       kErrClosed));
      co_return;
    }
    decoder_.Commit(n);
    unackedReadBytes += n;
    if (n < room.size() && (n < kQuickAckBelowBytes || unackedReadBytes >= kQuickAckEveryBytes)) {
      AckQuickly(socket_);
      unackedReadBytes = 0;
    }
  }
}

asio::awaitable<void> Mux::WriterLoop([[maybe_unused]] std::shared_ptr<Mux> self) {
  boost::system::error_code ec;
  SendBuffer out;
  std::string id = clientVersion_ + "\r\n";
  out.assign(id.begin(), id.end());
  while (true) {
    if (auto st = FillBatch(out); !st) {
      Fail(st.error(), ReasonFor(st.error()));
      out.clear();
    }
    if (out.empty()) {
      if (closed_) break;
      co_await writerEvent_.Wait();
      continue;
    }
    co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    out.clear();
    if (ec) {
      Fail(core::Error("connection lost: " + ec.message(), kErrClosed));
      break;
    }
    if (closed_ && !disconnecting_) break;
  }
  // Our DISCONNECT (if any) is out: now the socket may go.
  socket_.close(ec);
  closeTimer_.cancel();
  writerDone_ = true;
  stateEvent_.Notify();
}

void Mux::QueueKex(Bytes payload, std::unique_ptr<PacketCipher> switchTo) {
  kexQueue_.push_back(OutboundPacket{std::move(payload), false, std::move(switchTo)});
  NotifyWriter();
}

core::Status Mux::SealOne(OutboundPacket& packet, SendBuffer& out) {
  if (packet.reply) packet.reply->sequence = encoder_.Sequence();
  auto st = encoder_.Seal(packet.payload, out);
  if (packet.secret) OPENSSL_cleanse(packet.payload.data(), packet.payload.size());
  if (!st) return st;
  if (packet.switchSealTo) {
    encoder_.SetCipher(std::move(packet.switchSealTo));
    if (strict_) encoder_.ResetSequence();
    encoder_.ResetCounters();
    kexSending_ = false;
    if (kex_) kex_->sentNewKeys = true;
    FinishKexIfDone();
  }
  return {};
}

core::Status Mux::FillBatch(SendBuffer& out) {
  while (out.size() < kWriteBatchBytes) {
    if (!kexQueue_.empty()) {
      OutboundPacket packet = std::move(kexQueue_.front());
      kexQueue_.pop_front();
      if (auto st = SealOne(packet, out); !st) return st;
      continue;
    }
    if (kexSending_ || (closed_ && !disconnecting_)) break;
    if (!controlQueue_.empty()) {
      OutboundPacket packet = std::move(controlQueue_.front());
      controlQueue_.pop_front();
      controlBytes_ -= packet.payload.size() + kQueuedPacketCost;
      controlRoomEvent_.Notify();
      if (auto st = SealOne(packet, out); !st) return st;
      continue;
    }
    if (closed_) break;
    core::Status status;
    if (!SealChannelPacket(out, status)) {
      if (!status) return status;
      break;
    }
  }
  MaybeRekey();
  return {};
}

void Mux::MaybeRekey() {
  // Not before the login: OpenSSH takes a key exchange then as a protocol error and never
  // answers it, so a slow login would hang on a re-key the clock started.
  if (closed_ || kex_ || !firstKexDone_ || !authenticated_) return;
  const auto& sent = encoder_.Counters();
  const auto& received = decoder_.Counters();
  bool due = sent.bytes >= rekeyBytes_ || received.bytes >= rekeyBytes_ || sent.packets >= kRekeyPackets ||
             received.packets >= kRekeyPackets ||
             config_.clock->Now() - lastKex_ >= config_.rekeyInterval;
  if (!due) return;
  logging::Debug("SSH re-key started by us");
  if (auto st = StartKex(); !st) Fail(st.error(), ReasonFor(st.error()));
}

core::Status Mux::StartKex() {
  if (!kex_) kex_.emplace();
  if (kex_->sentKexInit) return {};
  auto init = MakeClientKexInit(config_.algorithms, !firstKexDone_);
  if (!init) return std::unexpected(init.error());
  kex_->clientKexInit = EncodeKexInit(*init);
  kex_->sentKexInit = true;
  kexSending_ = true;
  controlRoomEvent_.Notify();  // a paused reader must take the server's key exchange packets
  QueueKex(kex_->clientKexInit);
  return {};
}

core::Status Mux::Dispatch(ByteView payload) {
  if (payload.empty()) return std::unexpected(Protocol("empty packet"));
  std::uint8_t type = payload[0];
  if (!sawFirstPacket_) {
    sawFirstPacket_ = true;
    firstPacketWasKexInit_ = type == kMsgKexInit;
  }
  if (!firstNewKeysReceived_) {
    // Initial key exchange: only its own messages; IGNORE and DEBUG only without strict mode.
    bool kexMessage = type == kMsgKexInit || type == kMsgNewKeys || (type >= 30 && type <= 49);
    bool tolerated = !strict_ && (type == kMsgIgnore || type == kMsgDebug);
    if (!kexMessage && !tolerated && type != kMsgDisconnect)
      return std::unexpected(Protocol("unexpected " + std::string(MessageName(type)) + " during the key exchange"));
  }
  if (type < 50) return DispatchTransport(type, payload);
  return DispatchConnection(type, payload);
}

core::Status Mux::DispatchTransport(std::uint8_t type, ByteView payload) {
  switch (type) {
    case kMsgDisconnect: {
      auto m = ParseDisconnect(payload);
      if (!m) return std::unexpected(m.error());
      return core::Fail("server disconnected (reason " + std::to_string(m->reason) +
                            "): " + SanitizeText(m->description, 256),
                        kErrClosed);
    }
    case kMsgIgnore:
      return {};
    case kMsgDebug: {
      auto m = ParseDebug(payload);
      if (!m) return std::unexpected(m.error());
      logging::Debug("SSH server debug message: {}", SanitizeText(m->message, 256));
      return {};
    }
    case kMsgUnimplemented: {
      auto m = ParseUnimplemented(payload);
      if (!m) return std::unexpected(m.error());
      logging::Debug("SSH server did not implement our packet {}", m->sequence);
      HandleUnimplemented(m->sequence);
      return {};
    }
    case kMsgExtInfo: {
      auto m = ParseExtInfo(payload);
      return m ? core::Status{} : core::Status(std::unexpected(m.error()));
    }
    case kMsgServiceAccept:
      if (serviceAccepted_ || authenticated_) return std::unexpected(Protocol("unexpected SERVICE_ACCEPT"));
      authInbox_.emplace_back(payload.begin(), payload.end());
      stateEvent_.Notify();
      return {};
    case kMsgKexInit:
      return HandleKexInit(payload);
    case kMsgNewKeys:
      return HandleNewKeys(payload);
    case kMsgKexEcdhReply:
      return HandleKexReply(payload);
    default:
      if (type >= 30 && type <= 49) return std::unexpected(Protocol("unexpected key exchange message " + std::to_string(type)));
      if (!firstNewKeysReceived_ || type == kMsgServiceRequest)
        return std::unexpected(Protocol("unexpected " + std::string(MessageName(type))));
      QueueControl(EncodeUnimplemented(decoder_.LastSequence()));
      return {};
  }
}

core::Status Mux::HandleKexInit(ByteView payload) {
  if (kex_ && kex_->gotKexInit) return std::unexpected(Protocol("second KEXINIT in one key exchange"));
  if (auto st = StartKex(); !st) return st;  // answers a server-initiated exchange at once
  auto server = ParseKexInit(payload);
  if (!server) return std::unexpected(server.error());
  auto client = ParseKexInit(kex_->clientKexInit);
  if (!client) return std::unexpected(client.error());
  kex_->serverKexInit.assign(payload.begin(), payload.end());
  kex_->gotKexInit = true;
  auto algorithms = Negotiate(*client, *server);
  if (!algorithms) return std::unexpected(algorithms.error());
  if (!firstKexDone_) {
    strict_ = algorithms->strict;
    if (strict_ && !firstPacketWasKexInit_)
      return std::unexpected(Protocol("strict key exchange: first packet was not KEXINIT"));
  }
  kex_->algorithms = *algorithms;
  kex_->ignoreGuess = algorithms->ignoreGuessedPacket;
  kex_->info = FindKex(algorithms->kex);
  auto method = kex_->info->make();
  if (!method) return std::unexpected(method.error());
  kex_->method = std::move(*method);
  logging::Debug("SSH key exchange: {}, host key {}, ciphers {} / {}{}", algorithms->kex, algorithms->hostKey,
                 algorithms->cipherC2S, algorithms->cipherS2C, strict_ ? ", strict" : "");
  QueueKex(EncodeKexInitMessage(*kex_->info, *kex_->method));
  return {};
}

core::Status Mux::HandleKexReply(ByteView payload) {
  if (!kex_ || !kex_->method) return std::unexpected(Protocol("unexpected key exchange reply"));
  if (kex_->ignoreGuess) {  // RFC 4253 7: the server guessed wrong; its first kex packet is void
    kex_->ignoreGuess = false;
    return {};
  }
  auto reply = kex_->info->dh ? ParseKexDhReply(payload) : ParseKexEcdhReply(payload);
  if (!reply) return std::unexpected(reply.error());
  auto k = kex_->method->SharedSecret(reply->serverPublic);
  if (!k) return std::unexpected(k.error());
  ExchangeHashInput in;
  in.clientVersion = clientVersion_;
  in.serverVersion = serverVersion_;
  in.clientKexInit = kex_->clientKexInit;
  in.serverKexInit = kex_->serverKexInit;
  in.hostKey = reply->hostKey;
  in.clientPublic = kex_->method->ClientPublic();
  in.serverPublic = reply->serverPublic;
  in.sharedSecret = k->View();
  in.dh = kex_->info->dh;
  Bytes h = ExchangeHash(in);
  const std::string& hostKeyAlg = kex_->algorithms.hostKey;
  if (auto st = VerifyHostSignature(hostKeyAlg, reply->hostKey, reply->signature, h); !st) return st;
  if (!firstKexDone_) {
    HostKey key{hostKeyAlg, std::string(KeyTypeForAlgorithm(hostKeyAlg)), Bytes(reply->hostKey.begin(), reply->hostKey.end())};
    if (!config_.hostKeyCallback) return core::Fail("no host key callback configured", kErrHostKey);
    if (auto st = config_.hostKeyCallback(hostAddress_, key); !st) {
      core::Error e = st.error();
      return std::unexpected(e.Kind().empty() ? core::Error(e.Text(), kErrHostKey) : e);
    }
    sessionId_ = h;
    hostKeyBlob_ = key.blob;
  } else if (!std::equal(reply->hostKey.begin(), reply->hostKey.end(), hostKeyBlob_.begin(), hostKeyBlob_.end())) {
    return core::Fail("server changed its host key during a re-key", kErrHostKey);
  }
  auto ciphers = DeriveSessionCiphers(kex_->algorithms, k->View(), h, sessionId_);
  if (!ciphers) return std::unexpected(ciphers.error());
  kex_->method.reset();  // the private value goes now
  kex_->pendingOpen = std::move(ciphers->open);
  QueueKex(Bytes{kMsgNewKeys}, std::move(ciphers->seal));
  return {};
}

core::Status Mux::HandleNewKeys(ByteView payload) {
  if (auto st = ParseNewKeys(payload); !st) return st;
  if (!kex_ || !kex_->pendingOpen) return std::unexpected(Protocol("unexpected NEWKEYS"));
  decoder_.SetCipher(std::move(kex_->pendingOpen));
  if (strict_) decoder_.ResetSequence();
  decoder_.ResetCounters();
  kex_->gotNewKeys = true;
  firstNewKeysReceived_ = true;
  FinishKexIfDone();
  return {};
}

void Mux::FinishKexIfDone() {
  if (!kex_ || !kex_->sentNewKeys || !kex_->gotNewKeys) return;
  kex_.reset();
  lastKex_ = config_.clock->Now();
  if (!firstKexDone_) {
    firstKexDone_ = true;
    stateEvent_.Notify();
  }
  NotifyWriter();
}

}  // namespace lumo::ssh
