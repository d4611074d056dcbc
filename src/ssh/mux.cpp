// The connection layer's shared parts (RFC 4254 4): dispatch of connection messages, global
// requests and their in-order replies, keepalives, and the end of a connection.
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "ssh/mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logging/logger.h"

namespace lumo::ssh {

namespace asio = boost::asio;

// How long a DISCONNECT may take to leave before the socket is closed anyway.
constexpr auto kDisconnectFlushTime = std::chrono::seconds(2);

Mux::Mux(asio::any_io_executor ex, ClientConfig config)
    : executor_(ex),
      config_(std::move(config)),
      socket_(ex),
      writerEvent_(ex),
      controlRoomEvent_(ex),
      stateEvent_(ex),
      replyEvent_(ex),
      keepaliveTimer_(ex, *config_.clock),
      closeTimer_(ex),
      rekeyBytes_(config_.rekeyBytes) {}

Mux::~Mux() {
  OPENSSL_cleanse(config_.password.data(), config_.password.size());
}

void Mux::Fail(core::Error error, std::uint32_t reason) {
  if (closed_) return;
  closed_ = true;
  if (error.Kind().empty()) error = core::Error(error.Text(), kErrClosed);
  if (!closedByUs_) logging::Debug("SSH connection ended: {}", error.Text());
  error_ = error;

  // Our own Close() lets what is already queued go first (a listener's cancel-tcpip-forward,
  // say), unless a key exchange holds it back: the reader has stopped, so that never ends.
  const bool flushControl = closedByUs_ && !kexSending_;
  kexQueue_.clear();
  if (!flushControl) {
    controlQueue_.clear();
    controlBytes_ = 0;
  }
  sendRing_.clear();
  boost::system::error_code ec;
  if (reason != 0 && transportRunning_ && socket_.is_open()) {
    // Let the writer send DISCONNECT with the current keys, then close; bounded in time.
    disconnecting_ = true;
    OutboundPacket disconnect{EncodeDisconnect(reason, reason == kDisconnectByApplication ? "closed" : error.Text()), false, nullptr};
    (flushControl ? controlQueue_ : kexQueue_).push_back(std::move(disconnect));
    closeTimer_.expires_after(kDisconnectFlushTime);
    closeTimer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
      if (!e) self->socket_.close(e);
    });
  } else {
    socket_.close(ec);
  }
  keepaliveTimer_.Cancel();

  for (auto& reply : replies_) {
    reply->done = true;
    reply->result = std::unexpected(error);
  }
  replies_.clear();
  CompleteFilledReads();  // data already taken from packets goes out before the failure
  for (auto& ch : channels_)
    if (ch) FailChannel(*ch);
  channels_.clear();
  freeIds_.clear();
  for (auto& l : listeners_) {
    for (auto& ch : l->backlog) FailChannel(*ch);
    l->backlog.clear();
    l->event.Notify();
  }
  authInbox_.clear();
  writerEvent_.Notify();
  controlRoomEvent_.Notify();
  stateEvent_.Notify();
  replyEvent_.Notify();
}

void Mux::Close() {
  if (closed_) return;
  closedByUs_ = true;
  Fail(core::Error("connection closed", kErrClosed), kDisconnectByApplication);
}

asio::awaitable<void> Mux::Drained() {
  auto self = shared_from_this();
  while (transportRunning_ && !writerDone_) co_await stateEvent_.Wait();
}

asio::awaitable<core::Status> Mux::Wait() {
  auto self = shared_from_this();
  while (!closed_) co_await stateEvent_.Wait();
  if (closedByUs_) co_return core::Status{};
  co_return std::unexpected(*error_);
}

void Mux::QueueControl(Bytes payload, bool secret, std::shared_ptr<PendingReply> reply) {
  if (closed_) return;
  controlBytes_ += payload.size() + kQueuedPacketCost;
  controlQueue_.push_back(OutboundPacket{std::move(payload), secret, nullptr, std::move(reply)});
  NotifyWriter();
}

// A server that does not know GLOBAL_REQUEST answers UNIMPLEMENTED instead of a reply; that
// request then counts as refused, so later replies still pair up in order.
void Mux::HandleUnimplemented(std::uint32_t sequence) {
  for (auto it = replies_.begin(); it != replies_.end(); ++it) {
    if ((*it)->sequence != sequence) continue;
    auto pending = *it;
    replies_.erase(it);
    if (pending->onReply) pending->onReply(false, {});
    pending->done = true;
    pending->result = GlobalReply{};
    replyEvent_.Notify();
    return;
  }
}

core::Status Mux::DispatchConnection(std::uint8_t type, ByteView payload) {
  if (type >= 50 && type < 80) {
    if (authenticated_) return {};  // stray auth messages after success are ignored (RFC 4252 5.1)
    if (type == kMsgUserauthBanner) {
      auto m = ParseUserauthBanner(payload);
      if (!m) return std::unexpected(m.error());
      logging::Info("SSH server banner: {}", SanitizeText(m->message, 2048));
      return {};
    }
    if (type == kMsgUserauthFailure || type == kMsgUserauthSuccess || type == kMsgUserauthPasswdChangereq) {
      authInbox_.emplace_back(payload.begin(), payload.end());
      // The server may send connection messages right behind its success, in the same read,
      // before Login resumes; they belong to the authenticated connection.
      if (type == kMsgUserauthSuccess) authenticated_ = true;
      stateEvent_.Notify();
      return {};
    }
    return core::Fail("unexpected " + std::string(MessageName(type)), kErrProtocol);
  }
  if (!authenticated_) return core::Fail("connection message before authentication", kErrProtocol);
  switch (type) {
    case kMsgGlobalRequest:
      return HandleGlobalRequest(payload);
    case kMsgRequestSuccess:
      return HandleReply(true, payload);
    case kMsgRequestFailure:
      return HandleReply(false, payload);
    case kMsgChannelOpen:
      return HandleChannelOpen(payload);
    default:
      if (type >= kMsgChannelOpenConfirmation && type <= kMsgChannelFailure) return HandleChannelMessage(type, payload);
      QueueControl(EncodeUnimplemented(decoder_.LastSequence()));
      return {};
  }
}

core::Status Mux::HandleGlobalRequest(ByteView payload) {
  auto m = ParseGlobalRequest(payload);
  if (!m) return std::unexpected(m.error());
  // We serve no global requests: keepalive@openssh.com gets a failure, which proves we are alive;
  // hostkeys-00@openssh.com comes without want_reply and is ignored.
  logging::Debug("SSH server sent global request {}", SanitizeText(m->name, 64));
  if (m->wantReply) QueueControl(Bytes{kMsgRequestFailure});
  return {};
}

core::Status Mux::HandleReply(bool accepted, ByteView payload) {
  if (replies_.empty()) return core::Fail("reply to a global request that was never sent", kErrProtocol);
  auto pending = replies_.front();
  replies_.pop_front();
  GlobalReply reply;
  reply.accepted = accepted;
  if (accepted) {
    auto data = ParseRequestSuccess(payload);
    if (!data) return std::unexpected(data.error());
    reply.payload.assign(data->begin(), data->end());
  }
  if (pending->onReply) pending->onReply(accepted, reply.payload);
  pending->done = true;
  pending->result = std::move(reply);
  replyEvent_.Notify();
  return {};
}

asio::awaitable<core::Result<GlobalReply>> Mux::SendRequest(std::string name, bool wantReply, Bytes payload,
                                                            std::function<void(bool, ByteView)> onReply) {
  auto self = shared_from_this();
  if (closed_) co_return std::unexpected(*error_);
  if (!authenticated_) co_return core::Fail("ssh: not logged in", kErrClosed);
  if (wantReply && replies_.size() >= kMaxPendingRequests) co_return core::Fail("ssh: too many global requests in flight");
  if (!wantReply) {
    QueueControl(EncodeGlobalRequest(name, wantReply, payload));
    co_return GlobalReply{};
  }
  auto pending = std::make_shared<PendingReply>();
  pending->onReply = std::move(onReply);
  replies_.push_back(pending);
  QueueControl(EncodeGlobalRequest(name, wantReply, payload), false, pending);
  while (!pending->done) co_await replyEvent_.Wait();
  co_return std::move(pending->result);
}

asio::awaitable<void> Mux::KeepaliveLoop([[maybe_unused]] std::shared_ptr<Mux> self) {
  while (!closed_) {
    co_await keepaliveTimer_.WaitUntil(config_.clock->Now() + config_.keepaliveInterval);
    if (closed_) co_return;
    MaybeRekey();
    if (receivedSinceTick_) {
      receivedSinceTick_ = false;
      missedKeepalives_ = 0;
      continue;
    }
    if (++missedKeepalives_ >= config_.keepaliveCountMax) {
      std::chrono::duration<double> silence = config_.keepaliveInterval * missedKeepalives_;
      Fail(core::Error(fmt::format("no answer from the server for {:.1f} s (keepalive)", silence.count()), kErrClosed),
           kDisconnectByApplication);
      co_return;
    }
    // Any answer, success or failure, proves the server alive; the reply itself is dropped.
    if (replies_.size() < kMaxPendingRequests) {
      auto pending = std::make_shared<PendingReply>();
      replies_.push_back(pending);
      QueueControl(EncodeGlobalRequest("keepalive@openssh.com", true, {}), false, pending);
    }
  }
}

}  // namespace lumo::ssh
