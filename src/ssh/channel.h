// A "forwarded-tcpip" channel as an Asio stream (AsyncReadStream and AsyncWriteStream).
//
// Contract:
// - Every call, and every completion, happens on the connection's executor (see connection.h);
//   run the coroutines that use a channel there.
// - At most one read and one write may be outstanding at a time, as with a socket.
// - async_read_some completes when data is available (at least one byte), with
//   asio::error::eof after the server's EOF or CLOSE once the buffered data is read, or with
//   asio::error::connection_aborted when the channel or the connection is gone. The window the
//   server may use is given back only as the reader takes bytes, so a reader that stops reading
//   stops the sender after one window (2 MiB by default) without stalling other channels.
// - async_write_some completes once the bytes are queued in the channel (at most 256 KiB wait
//   there); it waits while the queue is full, i.e. while the server grants no window.
// - ShutdownWrite() sends EOF after the queued data; reading goes on. Close() sends EOF and CLOSE
//   after the queued data, drops unread input and fails outstanding operations; it is idempotent,
//   and the destructor calls it.
// - CancelRead() ends an outstanding read at once: with the bytes already taken into its buffer,
//   else with asio::error::operation_aborted; nothing is lost, later reads go on as before.
// - async_wait_closed completes once the server has sent CLOSE, the channel or the connection is
//   gone, or Close() was called: a reader that has seen EOF learns here that the other direction
//   is over too.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/system/error_code.hpp>

namespace lumo::ssh {

class ChannelCore;  // internal state, shared with the connection

using IoHandler = std::move_only_function<void(boost::system::error_code, std::size_t)>;

class Channel {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit Channel(std::shared_ptr<ChannelCore> core);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  [[nodiscard]] executor_type get_executor() const;

  // Where the forwarded connection came from and which forward it reached.
  [[nodiscard]] const std::string& OriginatorAddress() const;
  [[nodiscard]] std::uint16_t OriginatorPort() const;
  [[nodiscard]] const std::string& ConnectedAddress() const;
  [[nodiscard]] std::uint16_t ConnectedPort() const;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          StartRead(buffer, Wrap(std::move(handler)));
        },
        token, FirstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          StartWrite(buffer, Wrap(std::move(handler)));
        },
        token, FirstBuffer<boost::asio::const_buffer>(buffers));
  }

  template <class Token>
  auto async_wait_closed(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { StartCloseWait(Wrap(std::move(handler))); }, token);
  }

  // The same for a caller on the connection's executor that wants the handler run there as it
  // is, without the wrapping above: never inside the call either.
  void ReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) { StartRead(buffer, std::move(handler)); }
  void WriteSome(boost::asio::const_buffer buffer, IoHandler handler) { StartWrite(buffer, std::move(handler)); }

  // Bytes received and not yet read: a read for no more than this completes at once.
  [[nodiscard]] std::size_t Buffered() const;

  void CancelRead();
  void ShutdownWrite();
  void Close();

 private:
  void StartRead(boost::asio::mutable_buffer buffer, IoHandler handler);
  void StartWrite(boost::asio::const_buffer buffer, IoHandler handler);
  void StartCloseWait(IoHandler handler);

  // read_some/write_some may transfer less than asked, so the first non-empty buffer is enough.
  template <class Buffer, class Sequence>
  static Buffer FirstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // Completions always run through the handler's executor, never inside the initiating call:
  // the connection posts them, except where its own work on this executor completes a read and
  // the handler may run at once.
  template <class Handler>
  IoHandler Wrap(Handler handler) const {
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    return [h = std::move(handler), ex](boost::system::error_code ec, std::size_t n) mutable {
      boost::asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { h(ec, n); });
    };
  }

  std::shared_ptr<ChannelCore> core_;
};

}  // namespace lumo::ssh
