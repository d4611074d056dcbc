// Test doubles for handlers: a writer that records what reached the client, a handler that
// runs a given body, and a helper that runs a coroutine to completion.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "httpext/handler.h"

namespace lumo::testing {

// Runs the task on an io_context of its own and hands back its value. run() returns once no work
// is left, so the task must be able to finish without anything outside that context; the result is
// then read without a check.
template <class T>
T RunTask(httpext::Task<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    // Thrown from the completion handler, the exception leaves through ioc.run() and reaches the
    // test that called RunTask.
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  ioc.run();
  return std::move(*result);
}

class FakeConn final : public httpext::UpgradedConn {
 public:
  httpext::Task<core::Result<std::size_t>> ReadSome(std::span<char>) override { co_return 0; }
  httpext::Task<core::Status> Write(std::string_view) override { co_return core::Status{}; }
  void Close() override {}
};

// FakeWriter is the client's writer; writes fail once the client has taken failAfter bytes.
class FakeWriter final : public httpext::ResponseWriter {
 public:
  httpext::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins; later calls change nothing.
    if (status == 0) status = s;
  }
  httpext::Task<core::Status> Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    // A write that would pass the limit is refused whole: with a limit of 8 and 6 bytes taken, 6
    // more add nothing to body.
    if (failAfter && body.size() + bytes.size() > *failAfter) co_return core::Fail("write: broken pipe");
    body.append(bytes);
    co_return core::Status{};
  }
  httpext::Task<core::Status> Flush() override {
    ++flushes;
    co_return core::Status{};
  }
  httpext::Task<core::Result<std::unique_ptr<httpext::UpgradedConn>>> Upgrade() override {
    // A refused upgrade leaves status untouched, so the handler can still send one of its own.
    if (!canUpgrade) co_return core::Fail("cannot switch protocols");
    status = 101;
    co_return std::make_unique<FakeConn>();
  }

  httpext::HeaderMap header;
  int status = 0;
  std::string body;
  int flushes = 0;
  std::optional<std::size_t> failAfter;
  bool canUpgrade = true;
};

struct StubHandler final : httpext::Handler {
  using Body = std::function<httpext::Task<core::Status>(httpext::ResponseWriter&, httpext::Request&)>;
  explicit StubHandler(Body b) : body(std::move(b)) {}
  httpext::Task<core::Status> ServeHTTP(httpext::ResponseWriter& w, httpext::Request& r) override {
    ++calls;
    // Copied before body runs, so it shows what earlier handlers did to the header and nothing
    // that body does.
    seen = r.header;
    co_return co_await body(w, r);
  }
  Body body;
  int calls = 0;
  httpext::HeaderMap seen;  // the request header as it reached this handler
};

// Splits the target as a server would: "/a%20b?x=1" gives the path "/a b" and the raw query "x=1".
// The path must decode, as its result is used unchecked.
inline httpext::Request MakeRequest(std::string method, std::string target) {
  httpext::Request r;
  r.method = std::move(method);
  r.target = target;
  const auto q = target.find('?');
  r.path = *httpext::DecodePath(target.substr(0, q));
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.host = "example.test";
  r.remoteAddr = "127.0.0.1:50000";
  r.body = std::make_shared<httpext::MemoryBodyReader>("");
  return r;
}

}  // namespace lumo::testing
