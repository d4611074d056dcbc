// The connection layer after login, fed decrypted packets in any order: global requests and
// replies, channel opens, data, window adjustments, EOF, CLOSE, stray key exchange messages,
// with the writer and the application's reads interleaved. Whatever the server sends must end
// in a clean failure or a consistent state, never a crash, a leak or unbounded memory.
//
// Input: records of [op][length: 2 bytes][payload]. Even ops dispatch the payload as one
// packet; odd ops let the writer seal what is queued (op & 2) and the application read and
// write on every accepted channel (op & 4).
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ssh/mux.h"

namespace lumo::ssh {

struct MuxProbe {
  static constexpr std::uint16_t kForwardPort = 8080;
  static constexpr int kPendingReplies = 3;

  // A connection that has finished its first key exchange and logged in, with one active
  // remote forward and a few global requests awaiting replies. No socket, no keys.
  static void LogIn(Mux& m, bool strict) {
    m.sawFirstPacket_ = m.firstPacketWasKexInit_ = true;
    m.firstKexDone_ = m.firstNewKeysReceived_ = true;
    m.strict_ = strict;
    m.serviceAccepted_ = m.authenticated_ = true;
    m.started_ = true;
    m.lastKex_ = std::chrono::steady_clock::now();
    auto l = std::make_shared<ListenerState>(m.executor_);
    l->address = "127.0.0.1";
    l->port = kForwardPort;
    l->active = true;
    m.listeners_.push_back(l);
    for (int i = 0; i < kPendingReplies; ++i) m.replies_.push_back(std::make_shared<PendingReply>());
  }

  static core::Status Feed(Mux& m, ByteView payload) {
    auto st = m.Dispatch(payload);
    if (st) m.MaybeRekey();
    if (!m.closed_) m.CompleteFilledReads();  // as the reader does after each socket read
    return st;
  }

  static void Write(Mux& m) {
    SendBuffer out;
    if (auto st = m.FillBatch(out); !st) m.Fail(st.error());
  }

  // The application: accepts channels, reads what arrived (giving window back) and writes a
  // little, closing a channel once the server has sent EOF.
  static void Application(Mux& m, std::vector<std::shared_ptr<ChannelCore>>& accepted, std::uint8_t how) {
    static std::array<std::uint8_t, 4096> sink;
    static const std::array<std::uint8_t, 100> source{};
    for (auto& l : m.listeners_) {
      for (auto& ch : l->backlog) accepted.push_back(ch);
      l->backlog.clear();
    }
    std::erase_if(accepted, [](const auto& ch) { return ch->dead || (ch->closeSent && ch->closeReceived); });
    for (auto& ch : accepted) {
      m.ChannelStartRead(ch, boost::asio::buffer(sink.data(), 1 + how * 16), [](boost::system::error_code, std::size_t) {});
      m.ChannelStartWrite(ch, boost::asio::buffer(source), [](boost::system::error_code, std::size_t) {});
      if (ch->eofReceived && (how & 8)) m.ChannelClose(ch);
    }
  }

  static bool Closed(const Mux& m) { return m.closed_; }
};

}  // namespace lumo::ssh

using namespace lumo::ssh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  ClientConfig config;
  config.user = "lumo";
  config.hostKeyCallback = AcceptAnyHostKey();
  config.maxChannels = 8;
  config.acceptBacklog = 4;
  config.channelWindow = 64 * 1024;
  auto mux = std::make_shared<Mux>(io.get_executor(), config);
  MuxProbe::LogIn(*mux, (data[0] & 1) != 0);

  std::vector<std::shared_ptr<ChannelCore>> accepted;
  std::size_t at = 1;
  while (at + 3 <= size && !MuxProbe::Closed(*mux)) {
    const std::uint8_t op = data[at];
    std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    ByteView payload(data + at, length);
    at += length;
    if ((op & 1) == 0) {
      if (auto st = MuxProbe::Feed(*mux, payload); !st) mux->Fail(st.error());
    } else {
      if (op & 2) MuxProbe::Write(*mux);
      if (op & 4) MuxProbe::Application(*mux, accepted, op >> 3);
    }
    io.poll();
  }
  mux->Fail(lumo::core::Error("end of input", kErrClosed));
  io.poll();
  return 0;
}
