// The splice of one forwarded connection: a channel and a connected local socket, one copy per
// direction through a bounded buffer, so a slow local reader slows the remote sender through the
// SSH window. End of stream passes on in each direction on its own: the local socket's EOF
// becomes the channel's EOF, and the channel's EOF shuts down the socket's sending side. Both
// are closed once both directions have ended, at once when either fails (a reset), and when the
// server closes the channel. Private to the client namespace; a template so that tests can
// drive it with a scripted channel.
//
// Channel: async_read_some / async_write_some (an Asio stream whose reads end with
// asio::error::eof), Buffered() (bytes received and not yet read), async_wait_closed,
// ShutdownWrite() and Close(), all on the executor the copies run on.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <cctype>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "logging/logger.h"

namespace lumo::client {

namespace splice_detail {

namespace asio = boost::asio;

// Per direction. A connection starts with a buffer the size of the SSH channel's largest packet;
// a read that fills it means bulk, and the buffer grows so that one read takes all the packets
// of one socket read of the SSH connection (opened straight into it) or all a local socket
// holds, and one write passes them on: a loop turn and a system call per 256 KiB, not per
// packet. Before a read that will wait, the large buffer goes back: a connection that carried a
// burst and fell silent holds what an idle one does, and bulk memory lasts only while bytes move.
inline constexpr std::size_t kSpliceBufferBytes = 32 * 1024;
inline constexpr std::size_t kSpliceBulkBufferBytes = 256 * 1024;

class CopyBuffer {
 public:
  [[nodiscard]] asio::mutable_buffer Space() const { return {data_.get(), size_}; }
  [[nodiscard]] const char* Data() const { return data_.get(); }
  [[nodiscard]] std::size_t Capacity() const { return size_; }
  // After the bytes of a read of n have been passed on.
  void Passed(std::size_t n) {
    if (n == size_ && size_ < kSpliceBulkBufferBytes) Resize(kSpliceBulkBufferBytes);
  }
  // Before a read that will wait.
  void Release() {
    if (size_ > kSpliceBufferBytes) Resize(kSpliceBufferBytes);
  }

 private:
  void Resize(std::size_t size) {
    data_ = std::make_unique_for_overwrite<char[]>(size);
    size_ = size;
  }
  std::size_t size_ = kSpliceBufferBytes;
  std::unique_ptr<char[]> data_ = std::make_unique_for_overwrite<char[]>(kSpliceBufferBytes);
};

// One read of a direction. The channel says what it holds, so a read that would wait gets the
// small buffer; a read that finds more than that completes at once.
template <class Source>
asio::awaitable<std::size_t> ReadSome(Source& source, CopyBuffer& buffer, boost::system::error_code& ec) {
  if (source.Buffered() <= kSpliceBufferBytes) buffer.Release();
  co_return co_await source.async_read_some(buffer.Space(), asio::redirect_error(asio::use_awaitable, ec));
}

// The local socket (non-blocking): with the large buffer, it is read at once, and the buffer
// goes back if nothing is there; the small one waits as any read does.
inline asio::awaitable<std::size_t> ReadSome(asio::ip::tcp::socket& source, CopyBuffer& buffer,
                                             boost::system::error_code& ec) {
  if (buffer.Capacity() > kSpliceBufferBytes) {
    const std::size_t n = source.read_some(buffer.Space(), ec);
    if (ec != asio::error::would_block) co_return n;
    buffer.Release();
  }
  co_return co_await source.async_read_some(buffer.Space(), asio::redirect_error(asio::use_awaitable, ec));
}

inline std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Errors that only say one of our own connections was closed under the copy.
inline bool IsClosedByUs(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::connection_aborted;
}

template <class Channel>
struct Splice {
  Splice(std::shared_ptr<Channel> ch, asio::ip::tcp::socket sock, std::string desc)
      : channel(std::move(ch)), local(std::move(sock)), description(std::move(desc)) {}

  std::shared_ptr<Channel> channel;
  asio::ip::tcp::socket local;
  std::string description;
  bool upEnded = false;    // the local socket's EOF went on as the channel's EOF
  bool downEnded = false;  // the channel's EOF went on as the local socket's FIN
  bool done = false;
  CopyBuffer up, down;

  void Finish() {
    if (done) return;
    done = true;
    boost::system::error_code ec;
    local.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    local.close(ec);
    if (ec) logging::Debug("Error closing remote connection: {}", ErrorText(ec));
    channel->Close();
  }

  // A copy that failed ends both directions. After the other side's EOF, the local service
  // closing its socket shows here as a broken pipe or a reset: an end, not a failure.
  void Failed(const boost::system::error_code& ec, bool otherEnded) {
    const bool quietEnd = otherEnded && (ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
                                         ec == asio::error::not_connected);
    if (!IsClosedByUs(ec) && !quietEnd && !done) {
      logging::Info("{} - data transfer failed: {}", description, ErrorText(ec));
    }
    Finish();
  }
};

template <class Destination, class Source>
asio::awaitable<boost::system::error_code> Copy(Destination& destination, Source& source, CopyBuffer& buffer) {
  boost::system::error_code ec;
  while (true) {
    const std::size_t n = co_await ReadSome(source, buffer, ec);
    if (ec) co_return ec;
    // All that is left in each write: asio::async_write's default offers 64 KiB at a time.
    const auto rest = [n](const boost::system::error_code& e, std::size_t done) -> std::size_t {
      return e ? 0 : n - done;
    };
    co_await asio::async_write(destination, asio::buffer(buffer.Data(), n), rest,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    buffer.Passed(n);
  }
}

// Local socket to channel: the service's answer.
template <class Channel>
asio::awaitable<void> Up(std::shared_ptr<Splice<Channel>> s) {
  const auto ec = co_await Copy(*s->channel, s->local, s->up);
  if (s->done) co_return;
  if (ec != asio::error::eof) co_return s->Failed(ec, s->downEnded);
  s->channel->ShutdownWrite();
  s->upEnded = true;
  if (s->downEnded) s->Finish();
}

// Channel to local socket: what the visitor sends.
template <class Channel>
asio::awaitable<void> Down(std::shared_ptr<Splice<Channel>> s) {
  auto ec = co_await Copy(s->local, *s->channel, s->down);
  if (s->done) co_return;
  if (ec != asio::error::eof) co_return s->Failed(ec, s->upEnded);
  s->local.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return s->Failed(ec, s->upEnded);
  s->downEnded = true;
  if (s->upEnded) co_return s->Finish();
  // The answer may still be on its way; a server that closes the channel meanwhile ends it.
  co_await s->channel->async_wait_closed(asio::redirect_error(asio::use_awaitable, ec));
  s->Finish();
}

}  // namespace splice_detail

// StartSplice spawns the two copies on the channel's executor and returns; tests may look at the
// splice through the pointer while it lasts.
template <class Channel>
std::weak_ptr<const splice_detail::Splice<Channel>> StartSplice(std::shared_ptr<Channel> channel,
                                                                boost::asio::ip::tcp::socket local,
                                                                std::string description) {
  const auto executor = channel->get_executor();
  boost::system::error_code ec;
  local.non_blocking(true, ec);  // ReadSome must never block the loop
  if (ec) {
    logging::Info("{} - data transfer failed: {}", description, splice_detail::ErrorText(ec));
    channel->Close();
    return {};
  }
  auto s = std::make_shared<splice_detail::Splice<Channel>>(std::move(channel), std::move(local), std::move(description));
  boost::asio::co_spawn(executor, splice_detail::Up(s), boost::asio::detached);
  boost::asio::co_spawn(executor, splice_detail::Down(s), boost::asio::detached);
  return s;
}

}  // namespace lumo::client
