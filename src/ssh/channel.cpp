// Channels (RFC 4254 5): windows in both directions, the receive and send buffers behind the
// Asio stream interface, EOF and CLOSE, and refusals of channel requests.
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "ssh/channel.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "ssh/mux.h"

namespace lumo::ssh {

namespace asio = boost::asio;

namespace {

// A completion runs the application's handler through its executor. Posted unless atOnce: a
// handler must never run inside the call that started its operation, nor where the caller is
// not ready for the application to call back in.
void Complete(IoHandler& slot, boost::system::error_code ec, std::size_t n, const asio::any_io_executor& ex,
              bool atOnce = false) {
  IoHandler h = std::move(slot);
  slot = nullptr;
  if (atOnce) return h(ec, n);
  asio::post(ex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
}

core::Error Protocol(std::string text) { return core::Error(std::move(text), kErrProtocol); }

// Drained receive chunks a connection keeps for reuse (each up to one packet): one window's
// worth, so that a busy channel neither allocates nor faults in fresh pages per packet.
constexpr std::size_t kSpareChunks = 64;
// Drained send queues a connection keeps for the next channel that sends, by their room in
// total: a queue freed and allocated anew for every answer faults in fresh pages each time.
constexpr std::size_t kSpareSendBytes = 4 * 1024 * 1024;

}  // namespace

ChannelCore::ChannelCore(std::shared_ptr<Mux> m, std::uint32_t id) : mux(std::move(m)), localId(id) {}

bool ChannelCore::HasSendWork() const {
  if (closeSent || dead) return false;
  if (closeReceived) return closeQueued;
  if (TxBytes() > 0) return remoteWindow > 0;
  return (eofQueued && !eofSent) || closeQueued;
}

Channel::Channel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
Channel::~Channel() { Close(); }
Channel::executor_type Channel::get_executor() const { return core_->mux->Executor(); }
const std::string& Channel::OriginatorAddress() const { return core_->originatorAddress; }
std::uint16_t Channel::OriginatorPort() const { return core_->originatorPort; }
const std::string& Channel::ConnectedAddress() const { return core_->connectedAddress; }
std::uint16_t Channel::ConnectedPort() const { return core_->connectedPort; }
void Channel::StartRead(asio::mutable_buffer buffer, IoHandler handler) {
  core_->mux->ChannelStartRead(core_, buffer, std::move(handler));
}
void Channel::StartWrite(asio::const_buffer buffer, IoHandler handler) {
  core_->mux->ChannelStartWrite(core_, buffer, std::move(handler));
}
void Channel::StartCloseWait(IoHandler handler) { core_->mux->ChannelStartCloseWait(core_, std::move(handler)); }
std::size_t Channel::Buffered() const {
  std::size_t n = core_->readFilled;
  for (const RxChunk& chunk : core_->rx) n += chunk.end - chunk.begin;
  return n;
}
void Channel::CancelRead() { core_->mux->ChannelCancelRead(core_); }
void Channel::ShutdownWrite() { core_->mux->ChannelShutdownWrite(core_); }
void Channel::Close() { core_->mux->ChannelClose(core_); }

std::shared_ptr<ChannelCore> Mux::NewChannel() {
  std::uint32_t id;
  if (!freeIds_.empty()) {
    id = freeIds_.back();
    freeIds_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(channels_.size());
    channels_.emplace_back();
  }
  auto ch = std::make_shared<ChannelCore>(shared_from_this(), id);
  channels_[id] = ch;
  ++openChannels_;
  return ch;
}

std::shared_ptr<ChannelCore> Mux::ChannelFor(std::uint32_t localId) {
  return localId < channels_.size() ? channels_[localId] : nullptr;
}

// Ids are reused only after CLOSE went both ways (RFC 4254 5.3).
void Mux::FreeChannelIfDone(const std::shared_ptr<ChannelCore>& ch) {
  if (!ch->closeSent || !ch->closeReceived) return;
  if (ChannelFor(ch->localId) != ch) return;
  channels_[ch->localId] = nullptr;
  freeIds_.push_back(ch->localId);
  --openChannels_;
  DeliverRead(*ch);
}

std::size_t Mux::SendBytesHeld() const {
  std::size_t n = 0;
  for (const auto& ch : channels_)
    if (ch) n += ch->tx.capacity();
  return n;
}

void Mux::MarkSendReady(const std::shared_ptr<ChannelCore>& ch) {
  if (ch->inSendRing || closed_ || !ch->HasSendWork()) return;
  ch->inSendRing = true;
  sendRing_.push_back(ch);
  NotifyWriter();
}

void Mux::CompleteFilledReads(bool atOnce) {
  // Taken out first: a completion may run the application, which may end the connection.
  std::vector<std::shared_ptr<ChannelCore>> filled;
  filled.swap(filledReads_);
  for (auto& ch : filled) {
    ch->inFilledReads = false;
    DeliverRead(*ch, atOnce);
  }
  filled.clear();
  if (filledReads_.empty()) filledReads_.swap(filled);  // keeps the capacity
}

RawBuffer Mux::TakeSpareChunk() {
  if (spareChunks_.empty()) return {};
  RawBuffer b = std::move(spareChunks_.back());
  spareChunks_.pop_back();
  return b;
}

void Mux::KeepSpareTx(Bytes& tx) {
  Bytes drained;
  drained.swap(tx);
  const std::size_t room = drained.capacity();
  if (room > 2 * kChannelSendBufferBytes || spareTxBytes_ + room > kSpareSendBytes) return;
  drained.clear();
  spareTxBytes_ += room;
  spareTx_.push_back(std::move(drained));
}

void Mux::FailChannel(ChannelCore& ch) {
  ch.dead = true;
  ch.inSendRing = false;
  DeliverRead(ch);
  DeliverWrite(ch);
  DeliverCloseWait(ch);
}

void Mux::DeliverCloseWait(ChannelCore& ch) {
  if (ch.pendingCloseWait && (ch.dead || ch.closeQueued)) Complete(ch.pendingCloseWait, {}, 0, executor_);
}

void Mux::DeliverRead(ChannelCore& ch, bool atOnce) {
  if (!ch.pendingRead) return;
  if (ch.readFilled > 0) {
    // Data taken straight from packets comes before anything that arrived after it.
    const std::size_t n = std::exchange(ch.readFilled, 0);
    ReturnCredit(ch, n);
    Complete(ch.pendingRead, {}, n, executor_, atOnce);
  } else if (!ch.rx.empty()) {
    std::size_t n = 0, released = 0;
    auto* dst = static_cast<std::uint8_t*>(ch.readBuffer.data());
    while (n < ch.readBuffer.size() && !ch.rx.empty()) {
      RxChunk& front = ch.rx.front();
      std::size_t take = std::min(ch.readBuffer.size() - n, front.end - front.begin);
      std::memcpy(dst + n, front.bytes.data() + front.begin, take);
      n += take;
      front.begin += take;
      if (front.begin == front.end) {
        released += front.bytes.capacity() + kRxChunkOverheadBytes;
        if (spareChunks_.size() < kSpareChunks) spareChunks_.push_back(std::move(front.bytes));
        ch.rx.pop_front();
      }
    }
    ReleaseRx(ch, released);
    ReturnCredit(ch, n);
    Complete(ch.pendingRead, {}, n, executor_);
  } else if (ch.eofReceived || ch.closeReceived) {
    Complete(ch.pendingRead, asio::error::eof, 0, executor_);
  } else if (ch.dead) {
    Complete(ch.pendingRead, asio::error::connection_aborted, 0, executor_);
  } else if (ch.closeQueued) {
    Complete(ch.pendingRead, asio::error::operation_aborted, 0, executor_);
  }
}

void Mux::DeliverWrite(ChannelCore& ch) {
  if (!ch.pendingWrite) return;
  if (ch.dead) return Complete(ch.pendingWrite, asio::error::connection_aborted, 0, executor_);
  if (ch.closeReceived || ch.eofQueued) return Complete(ch.pendingWrite, asio::error::broken_pipe, 0, executor_);
  std::size_t room = kChannelSendBufferBytes - std::min(kChannelSendBufferBytes, ch.TxBytes());
  if (room == 0) return;
  std::size_t n = std::min(room, ch.writeBuffer.size());
  if (ch.txHead > 0 && ch.txHead == ch.tx.size()) {
    ch.tx.clear();
    ch.txHead = 0;
  } else if (ch.txHead >= kChannelSendBufferBytes) {
    ch.tx.erase(ch.tx.begin(), ch.tx.begin() + static_cast<std::ptrdiff_t>(ch.txHead));
    ch.txHead = 0;
  }
  if (ch.tx.empty() && ch.tx.capacity() < n && !spareTx_.empty()) {
    spareTxBytes_ -= spareTx_.back().capacity();
    ch.tx.swap(spareTx_.back());
    spareTx_.pop_back();
  }
  const auto* src = static_cast<const std::uint8_t*>(ch.writeBuffer.data());
  ch.tx.insert(ch.tx.end(), src, src + n);
  Complete(ch.pendingWrite, {}, n, executor_);
}

// Window is given back only once the reader has taken the bytes: a reader that stops reading
// stops the sender after one window, and memory stays bounded by the window. It goes back in
// sixteenths, so the sender never runs low; each adjustment also carries an ACK to sshd.
void Mux::ReturnCredit(ChannelCore& ch, std::size_t n) {
  ch.credit += static_cast<std::uint32_t>(n);
  SendCredit(ch);
}

// While the connection holds more received data than its budget, no window goes back, not even
// to a channel whose reader keeps up: the server's sending is then bounded by the windows it
// already has, until the slow readers catch up (ReleaseRx).
void Mux::SendCredit(ChannelCore& ch) {
  if (ch.closeQueued || ch.closeReceived || ch.dead || closed_) return;
  if (ch.credit < ch.localWindowMax / 16) return;
  if (rxHeldBytes_ > config_.connectionReceiveBytes) {
    creditHeldBack_ = true;
    return;
  }
  QueueControl(EncodeWindowAdjust(ch.remoteId, ch.credit));
  ch.localWindow += ch.credit;
  ch.credit = 0;
}

// Data that has to wait for its reader. A packet opened into a buffer of its own is kept rather
// than copied when its data fills most of that buffer; anything else goes into the spare room of
// the channel's last chunk, or else into a chunk of its own. So a flood of tiny packets costs
// about what it carries, not a buffer each.
void Mux::HoldRx(ChannelCore& ch, ByteView data) {
  const std::uint8_t* from = data.data();
  const std::size_t size = data.size();
  const std::less_equal<const std::uint8_t*> atOrBefore;
  std::size_t cost = 0;
  if (!openBuffer_.empty() && atOrBefore(openBuffer_.data(), from) &&
      atOrBefore(from + size, openBuffer_.data() + openBuffer_.size()) && size * 2 >= openBuffer_.capacity()) {
    RxChunk chunk;
    chunk.begin = static_cast<std::size_t>(from - openBuffer_.data());
    chunk.end = chunk.begin + size;
    chunk.bytes = std::exchange(openBuffer_, TakeSpareChunk());
    chunk.bytes.resize(chunk.end);  // the padding and tag behind the data are spare room now
    cost = chunk.bytes.capacity() + kRxChunkOverheadBytes;
    ch.rx.push_back(std::move(chunk));
  } else if (!ch.rx.empty() && ch.rx.back().bytes.capacity() - ch.rx.back().end >= size) {
    RxChunk& back = ch.rx.back();
    back.bytes.resize(back.end + size);  // within its capacity: no new allocation
    std::memcpy(back.bytes.data() + back.end, from, size);
    back.end += size;
  } else {
    RxChunk chunk;
    if (size >= kOpenIntoMinBytes) chunk.bytes = TakeSpareChunk();
    chunk.bytes.reserve(std::max(size, kRxChunkMinBytes));
    chunk.bytes.assign(from, from + size);
    chunk.end = size;
    cost = chunk.bytes.capacity() + kRxChunkOverheadBytes;
    ch.rx.push_back(std::move(chunk));
  }
  ch.rxHeld += cost;
  rxHeldBytes_ += cost;
}

void Mux::ReleaseRx(ChannelCore& ch, std::size_t cost) {
  ch.rxHeld -= cost;
  rxHeldBytes_ -= cost;
  if (!creditHeldBack_ || rxHeldBytes_ > config_.connectionReceiveBytes) return;
  creditHeldBack_ = false;
  for (auto& other : channels_)
    if (other) SendCredit(*other);
}

void Mux::DropRx(ChannelCore& ch) {
  ch.rx.clear();
  ReleaseRx(ch, ch.rxHeld);
}

void Mux::ChannelStartRead(const std::shared_ptr<ChannelCore>& ch, asio::mutable_buffer buffer, IoHandler h) {
  if (ch->pendingRead) return Complete(h, asio::error::in_progress, 0, executor_);
  if (buffer.size() == 0) return Complete(h, {}, 0, executor_);
  ch->pendingRead = std::move(h);
  ch->readBuffer = buffer;
  DeliverRead(*ch);
}

void Mux::ChannelStartWrite(const std::shared_ptr<ChannelCore>& ch, asio::const_buffer buffer, IoHandler h) {
  if (ch->pendingWrite) return Complete(h, asio::error::in_progress, 0, executor_);
  if (buffer.size() == 0) return Complete(h, {}, 0, executor_);
  ch->pendingWrite = std::move(h);
  ch->writeBuffer = buffer;
  DeliverWrite(*ch);
  MarkSendReady(ch);
}

void Mux::ChannelStartCloseWait(const std::shared_ptr<ChannelCore>& ch, IoHandler h) {
  if (ch->pendingCloseWait) return Complete(h, asio::error::in_progress, 0, executor_);
  ch->pendingCloseWait = std::move(h);
  DeliverCloseWait(*ch);
}

// Bytes a packet already put into the read buffer go to the reader; only an empty read fails.
void Mux::ChannelCancelRead(const std::shared_ptr<ChannelCore>& ch) {
  if (!ch->pendingRead) return;
  if (ch->readFilled > 0) return DeliverRead(*ch);
  Complete(ch->pendingRead, asio::error::operation_aborted, 0, executor_);
}

void Mux::ChannelShutdownWrite(const std::shared_ptr<ChannelCore>& ch) {
  if (ch->eofQueued || ch->dead) return;
  ch->eofQueued = true;
  DeliverWrite(*ch);
  MarkSendReady(ch);
}

void Mux::ChannelClose(const std::shared_ptr<ChannelCore>& ch) {
  if (ch->closeQueued) return;
  ch->eofQueued = ch->closeQueued = true;
  DropRx(*ch);  // no window is returned after our CLOSE
  ch->readFilled = 0;
  DeliverRead(*ch);
  DeliverWrite(*ch);
  DeliverCloseWait(*ch);
  MarkSendReady(ch);
}

bool Mux::SealChannelPacket(SendBuffer& out, core::Status& status) {
  while (!sendRing_.empty()) {
    std::shared_ptr<ChannelCore> ch = std::move(sendRing_.front());
    sendRing_.pop_front();
    ch->inSendRing = false;
    if (!ch->HasSendWork()) continue;
    if (ch->TxBytes() > 0 && !ch->closeReceived) {
      std::size_t n = std::min<std::uint64_t>({ch->TxBytes(), ch->remoteWindow, ch->remoteMaxPacket,
                                               kMaxChannelPacketBytes});
      std::uint8_t head[9];
      head[0] = kMsgChannelData;
      PutU32(head + 1, ch->remoteId);
      PutU32(head + 5, static_cast<std::uint32_t>(n));
      status = encoder_.Seal(ByteView(head, sizeof head), ByteView(ch->tx.data() + ch->txHead, n), out);
      if (!status) return false;
      ch->txHead += n;
      ch->remoteWindow -= n;
      DeliverWrite(*ch);
      // Drained with no writer waiting: the queue's memory goes back to the connection, so
      // that a channel that carried a burst and fell silent holds none of it.
      if (ch->TxBytes() == 0 && ch->tx.capacity() > kChannelIdleSendBytes) {
        KeepSpareTx(ch->tx);
        ch->txHead = 0;
      }
    } else if (!ch->closeReceived && ch->eofQueued && !ch->eofSent) {
      status = encoder_.Seal(EncodeChannelRecipient(kMsgChannelEof, ch->remoteId), out);
      if (!status) return false;
      ch->eofSent = true;
    } else if (ch->closeQueued) {
      status = encoder_.Seal(EncodeChannelRecipient(kMsgChannelClose, ch->remoteId), out);
      if (!status) return false;
      ch->closeSent = true;
      FreeChannelIfDone(ch);
    }
    MarkSendReady(ch);
    return true;
  }
  return false;
}

Diversion DirectReads::Route(ByteView head, std::size_t packetSize) {
  // padding length, type, recipient channel, data length: then the data.
  constexpr std::size_t kDataAt = 4 + kRouteHeadBytes;
  to_ = nullptr;
  if (head[1] != kMsgChannelData) return {};
  const std::uint32_t id = GetU32(head.data() + 2);
  const std::uint32_t bytes = GetU32(head.data() + 6);
  ChannelCore* ch = id < channels_.size() ? channels_[id].get() : nullptr;
  // Only where the handler would copy all of it into the read buffer; anything else (a bad
  // length, an exceeded window) it rejects as usual.
  if (!ch || !ch->pendingRead || !ch->rx.empty() || ch->eofReceived || ch->closeReceived || ch->closeQueued ||
      bytes == 0 || bytes > ch->localWindow || bytes > ch->readBuffer.size() - ch->readFilled ||
      bytes > packetSize - kDataAt)
    return {};
  auto* to = static_cast<std::uint8_t*>(ch->readBuffer.data()) + ch->readFilled;
  to_ = to;
  bytes_ = bytes;
  return {kDataAt, {to, bytes}};
}

bool DirectReads::Took(const ChannelCore& ch, std::size_t bytes) {
  const bool took = to_ && to_ == static_cast<const std::uint8_t*>(ch.readBuffer.data()) + ch.readFilled &&
                    bytes == bytes_;
  to_ = nullptr;
  return took;
}

core::Status Mux::HandleChannelMessage(std::uint8_t type, ByteView payload) {
  if (type == kMsgChannelOpenConfirmation || type == kMsgChannelOpenFailure || type == kMsgChannelSuccess ||
      type == kMsgChannelFailure)
    return std::unexpected(Protocol("unexpected " + std::string(MessageName(type)) + ": we opened no channel "
                                    "and sent no channel request"));
  // Every remaining channel message starts with the recipient channel; ids we never gave out
  // (or already freed) are a protocol error.
  if (payload.size() < 5) return std::unexpected(Protocol("malformed " + std::string(MessageName(type)) + " message"));
  std::uint32_t id = GetU32(payload.data() + 1);
  std::shared_ptr<ChannelCore> ch = ChannelFor(id);
  if (!ch) return std::unexpected(Protocol(std::string(MessageName(type)) + " for unknown channel " + std::to_string(id)));
  switch (type) {
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      ByteView data;
      if (type == kMsgChannelData) {
        auto m = ParseChannelData(payload);
        if (!m) return std::unexpected(m.error());
        data = m->data;
      } else {
        auto m = ParseChannelExtendedData(payload);
        if (!m) return std::unexpected(m.error());
        data = m->data;
      }
      if (ch->closeReceived) return std::unexpected(Protocol("data after CHANNEL_CLOSE"));
      if (data.size() > ch->localWindow) return std::unexpected(Protocol("server exceeded the channel window"));
      ch->localWindow -= static_cast<std::uint32_t>(data.size());
      // Extended data (stderr) means nothing for a TCP forward; data after EOF or after our
      // CLOSE is dropped. Either way its window is given back at once.
      if (type == kMsgChannelExtendedData || ch->eofReceived || ch->closeQueued) {
        ReturnCredit(*ch, data.size());
        return {};
      }
      if (data.empty()) return {};
      // A reader already waiting takes the bytes straight from the packet, and from the next
      // packets of the same socket read while its buffer has room.
      std::size_t direct = 0;
      if (ch->pendingRead && ch->rx.empty()) {
        direct = std::min(data.size(), ch->readBuffer.size() - ch->readFilled);
        if (!directReads_.Took(*ch, direct))
          std::memcpy(static_cast<std::uint8_t*>(ch->readBuffer.data()) + ch->readFilled, data.data(), direct);
        ch->readFilled += direct;
      }
      if (direct < data.size()) HoldRx(*ch, data.subspan(direct));
      if (ch->readFilled == ch->readBuffer.size() || direct < data.size()) {
        DeliverRead(*ch);  // the buffer is full: no reason to wait for the rest of the read
      } else if (direct > 0 && !ch->inFilledReads) {
        ch->inFilledReads = true;
        filledReads_.push_back(ch);
      }
      return {};
    }
    case kMsgChannelWindowAdjust: {
      auto m = ParseChannelWindowAdjust(payload);
      if (!m) return std::unexpected(m.error());
      ch->remoteWindow += m->bytes;
      if (ch->remoteWindow > 0xffffffffULL) return std::unexpected(Protocol("channel window above 2^32-1"));
      MarkSendReady(ch);
      return {};
    }
    case kMsgChannelEof: {
      if (auto m = ParseChannelRecipient(payload); !m) return std::unexpected(m.error());
      ch->eofReceived = true;
      DeliverRead(*ch);
      return {};
    }
    case kMsgChannelClose: {
      if (auto m = ParseChannelRecipient(payload); !m) return std::unexpected(m.error());
      if (ch->closeReceived) return std::unexpected(Protocol("second CHANNEL_CLOSE"));
      ch->closeReceived = true;
      ch->closeQueued = true;  // answer with our CLOSE; unsent data is dropped
      ch->tx.clear();
      ch->txHead = 0;
      DeliverRead(*ch);
      DeliverWrite(*ch);
      DeliverCloseWait(*ch);
      FreeChannelIfDone(ch);
      MarkSendReady(ch);
      return {};
    }
    case kMsgChannelRequest: {
      auto m = ParseChannelRequest(payload);
      if (!m) return std::unexpected(m.error());
      // sshd's keepalives land here when a channel is open; no replies after our CLOSE.
      if (m->wantReply && !ch->closeSent && !ch->closeQueued)
        QueueControl(EncodeChannelRecipient(kMsgChannelFailure, ch->remoteId));
      return {};
    }
    default:
      return std::unexpected(Protocol("unexpected " + std::string(MessageName(type))));
  }
}

}  // namespace lumo::ssh
