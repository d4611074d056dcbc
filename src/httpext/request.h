// An HTTP request as handlers see it. The body is a stream read on demand, never gathered
// by the server; a handler that needs it whole (webhook checks) reads it under a bound and
// puts back a reader over the bytes, so the handlers after it see the same body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "core/ip.h"
#include "httpext/header_map.h"
#include "httpext/task.h"

namespace lumo::httpext {

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Read fills the front of out and gives the count; 0 means the body has ended.
  virtual Task<core::Result<std::size_t>> Read(std::span<char> out) = 0;
};

// MemoryBodyReader serves bytes held in memory.
class MemoryBodyReader final : public BodyReader {
 public:
  explicit MemoryBodyReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Task<core::Result<std::size_t>> Read(std::span<char> out) override;

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

struct Request {
  std::string method;
  std::string target;    // request target as received: "/a%20b?x=1"
  std::string path;      // decoded path: "/a b"
  std::string rawQuery;  // "x=1"
  std::string host;      // the Host field, kept apart from header
  HeaderMap header;
  std::string remoteAddr;         // "127.0.0.1:53211", "[::1]:53211"
  std::optional<core::IP> remoteIP;  // remoteAddr's address, parsed once per connection
  int versionMinor = 1;           // HTTP/1.x
  std::int64_t contentLength = 0; // -1 when unknown (chunked)
  std::shared_ptr<BodyReader> body;  // never null
  // onClientGone, when a handler sets it, is called if the client closes its connection while
  // the handler still works on the answer: a handler that waits on someone else (a proxied
  // long poll) sets it to stop waiting. The server watches only requests that have been
  // with their handler for a while, so a handler must not count on a prompt call.
  std::function<void()> onClientGone;

  // ReadBody gives the whole body, or the error kind "too-large" once it passes maxBytes.
  [[nodiscard]] Task<core::Result<std::string>> ReadBody(std::size_t maxBytes);
};

inline constexpr std::string_view kErrTooLarge = "too-large";

// DecodePath percent-decodes a request path; nothing for a malformed escape.
[[nodiscard]] std::optional<std::string> DecodePath(std::string_view escaped);

}  // namespace lumo::httpext
