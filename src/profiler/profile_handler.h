// The profiling routes as one handler. Private to the profiler namespace.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <cstdint>

#include "httpext/handler.h"

namespace lumo::profiler {

class ProfileHandler final : public httpext::Handler {
 public:
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;
};

// LoopbackOnlyHandler answers 403 unless the request's Host is the endpoint's own loopback
// address: the profiles expose the program's internals, and a page elsewhere could reach
// them by pointing its own name at 127.0.0.1 (DNS rebinding).
class LoopbackOnlyHandler final : public httpext::Handler {
 public:
  explicit LoopbackOnlyHandler(httpext::Handler& next) : next_(next) {}
  // SetPort gives the listening port before the server starts; until then nothing passes.
  void SetPort(std::uint16_t port) { port_ = port; }
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;

 private:
  httpext::Handler& next_;
  std::uint16_t port_ = 0;
};

// LogRequestHandler writes "ADDRESS METHOD TARGET" at debug level, then passes the request on.
class LogRequestHandler final : public httpext::Handler {
 public:
  explicit LogRequestHandler(httpext::Handler& next) : next_(next) {}
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;

 private:
  httpext::Handler& next_;
};

}  // namespace lumo::profiler
