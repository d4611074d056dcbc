// Socket reads and writes on the HTTP paths, without the composed-operation layers of Asio and
// Beast where their executor bookkeeping costs more than the work itself on small messages.
//
// Include it only from sources: it pulls in Beast.
#pragma once

#include <utility>  // must precede the Asio headers with Boost 1.74 and GCC 12

#include <algorithm>
#include <cstddef>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace lumo::httpext {

// ReadRoom sizes the next read as Beast does: the buffer's free room, at least 512 bytes and
// at most 64 KiB.
inline std::size_t ReadRoom(const boost::beast::flat_buffer& b) {
  constexpr std::size_t kMinRead = 512;
  constexpr std::size_t kMaxRead = 64 * 1024;
  return std::min(std::max(kMinRead, b.capacity() - b.size()), std::min(kMaxRead, b.max_size() - b.size()));
}

// AsyncReadSomeAfterTurn is async_read_some started one turn of the loop later. The turn and
// the read are one asynchronous operation, so the turn costs a posted function rather than
// another resumption of the caller's coroutine. The socket must outlive the operation, as with
// any read; one closed during the turn fails the read at once.
template <class Stream, class Token>
auto AsyncReadSomeAfterTurn(Stream& socket, boost::asio::mutable_buffer buffer, Token&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, buffer](auto handler) {
        asio::post(socket.get_executor(), [&socket, buffer, handler = std::move(handler)]() mutable {
          socket.async_read_some(buffer, std::move(handler));
        });
      },
      token);
}

// ParserReadSome (on a socket, or any stream with async_read_some) parses what is buffered and
// reads until the parser has made progress that needs no more bytes: the header is complete (a
// parser stops after it), body room is used up (need_buffer), or the message ends. The end of the stream before any byte
// of a message is end_of_stream. The parser must not be done.
//
// With yieldFirst and nothing buffered, the first read waits one turn of the loop (see
// LoopActivity): for a read whose bytes the peer has only just been asked for.
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> ParserReadSome(Stream& socket,
                                                                  boost::beast::flat_buffer& b, Parser& p,
                                                                  bool yieldFirst = false) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  if (b.size() > 0) {
    b.consume(p.put(b.data(), ec));
    if (ec != http::error::need_more) co_return ec;
    ec = {};
    yieldFirst = false;
  }
  while (true) {
    const std::size_t room = ReadRoom(b);
    if (room == 0) co_return http::error::buffer_overflow;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::size_t n = yieldFirst ? co_await AsyncReadSomeAfterTurn(socket, b.prepare(room), token)
                                     : co_await socket.async_read_some(b.prepare(room), token);
    yieldFirst = false;
    if (ec == asio::error::eof) {
      if (!p.got_some()) co_return http::error::end_of_stream;
      ec = {};
      p.put_eof(ec);  // a body that runs to the end of the stream ends here
      co_return ec;
    }
    if (ec) co_return ec;
    b.commit(n);
    b.consume(p.put(b.data(), ec));
    if (ec != http::error::need_more) co_return ec;
    ec = {};
  }
}

// WriteNow writes what the socket takes at once, without waiting: all of a small message,
// usually, which then costs no trip through the event loop. A full send buffer is not an
// error; the caller writes the rest asynchronously.
template <class Buffers>
std::size_t WriteNow(boost::asio::ip::tcp::socket& socket, const Buffers& buffers, boost::system::error_code& ec) {
  namespace asio = boost::asio;
  ec = {};
  if (asio::buffer_size(buffers) == 0) return 0;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return 0;
  const std::size_t n = socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return ec ? 0 : n;
}

}  // namespace lumo::httpext
