// The profiling routes as one handler. Private to the profiler namespace.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "httpext/handler.h"

namespace lumo::profiler {

class ProfileHandler final : public httpext::Handler {
 public:
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override;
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
