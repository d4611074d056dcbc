// A connection that the HTTP server serves in place of an accepted socket: a forwarded
// connection handed over inside the process, which then costs no trip through the kernel.
//
// Calls come from the connection's thread; completions may run on any thread (the server
// takes each one back to the connection's executor), except that a stream with a Home()
// completes there, never inside the call that started the operation. At most one read and one write are
// outstanding at a time, as with a socket. Destroying the stream closes it.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace lumo::httpext {

class ByteStream {
 public:
  using Handler = std::move_only_function<void(boost::system::error_code, std::size_t)>;
  virtual ~ByteStream() = default;

  // Completes with at least one byte, or asio::error::eof once the peer has ended its sending.
  virtual void ReadSome(boost::asio::mutable_buffer buffer, Handler handler) = 0;
  // Completes with how many bytes, from the front of buffers, were taken. The bytes must stay
  // valid until then; the span only for the call.
  virtual void WriteSome(std::span<const boost::asio::const_buffer> buffers, Handler handler) = 0;
  // Ends an outstanding read at once: with what it already holds, else with operation_aborted.
  virtual void CancelRead() = 0;
  // Ends both directions after what was written; outstanding operations fail.
  virtual void Close() = 0;
  // The executor the stream's own work runs on, if the connection had better be served there
  // too: then no call or completion crosses threads. Empty for none.
  [[nodiscard]] virtual boost::asio::any_io_executor Home() const { return {}; }
};

}  // namespace lumo::httpext
