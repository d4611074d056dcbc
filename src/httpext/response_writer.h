// ResponseWriter is how a handler answers. Wrappers (the request history) implement it over
// another writer to capture status and body, and must pass Flush and Upgrade through so
// that streamed bodies and protocol switches still work behind them.
//
// Contract: set fields in Header(), then WriteHeader (optional: the first Write sends 200),
// then Write the body. Nothing is on the wire before the first Write, Flush or the handler's
// return, so Header() can change until then.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "httpext/header_map.h"
#include "httpext/task.h"

namespace lumo::httpext {

// UpgradedConn is the client connection after a protocol switch; the caller owns it and the
// server no longer reads from it.
class UpgradedConn {
 public:
  virtual ~UpgradedConn() = default;
  // ReadSome gives at least one byte, or 0 at the end of the stream.
  virtual Task<core::Result<std::size_t>> ReadSome(std::span<char> out) = 0;
  virtual Task<core::Status> Write(std::string_view bytes) = 0;
  virtual void Close() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual HeaderMap& Header() = 0;
  // WriteHeader records the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Write sends body bytes (possibly buffered); an error means the client is gone.
  virtual Task<core::Status> Write(std::string_view bytes) = 0;
  // Flush puts everything written so far on the wire.
  virtual Task<core::Status> Flush() = 0;
  // Upgrade sends status 101 with Header() and hands over the connection. It fails, with
  // nothing sent, when this writer cannot switch protocols or has already sent a header.
  virtual Task<core::Result<std::unique_ptr<UpgradedConn>>> Upgrade() = 0;
};

}  // namespace lumo::httpext
