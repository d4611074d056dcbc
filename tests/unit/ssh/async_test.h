// Helpers for tests that drive coroutines: run one to completion on an io_context with a
// deadline, run several concurrently, and move patterned data through streams with SHA-256 sums.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace lumo::ssh::testing {

namespace asio = boost::asio;

// Runs `coro` on `io` until it finishes or `timeout` passes (then the test fails and nullopt).
template <class T>
std::optional<T> RunFor(asio::io_context& io, asio::awaitable<T> coro,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result = std::move(value);
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  if (error) std::rethrow_exception(error);
  if (!done) ADD_FAILURE() << "timed out after " << timeout.count() << " ms";
  return result;
}

// Runs the coroutines concurrently on the current executor and waits for all of them.
inline asio::awaitable<void> All(std::vector<std::function<asio::awaitable<void>()>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::size_t>(tasks.size());
  for (auto& t : tasks)
    asio::co_spawn(ex, t(), [left](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      --*left;
    });
  asio::steady_timer timer(ex);
  while (*left > 0) {
    timer.expires_after(std::chrono::milliseconds(5));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Eventually polls `holds` on the current executor until it is true (then true) or `limit`
// passes (then false). The limit is far beyond the event's usual time: it only ends a test
// whose event never comes.
inline asio::awaitable<bool> Eventually(std::function<bool()> holds,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

// Count is how many times `needle` occurs in `text`.
inline std::size_t Count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos; pos += needle.size()) ++n;
  return n;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s += digits[d[i] >> 4];
      s += digits[d[i] & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes `total` bytes of a seeded pattern in chunks of `chunk`; returns their SHA-256.
template <class Stream>
asio::awaitable<std::string> SendPattern(Stream& stream, std::uint64_t total, std::uint32_t patternStart,
                                         std::size_t chunk = 64 * 1024) {
  std::vector<std::uint8_t> buf(chunk);
  Sha256 sum;
  std::uint64_t x = patternStart | 1;
  for (std::uint64_t sent = 0; sent < total;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
    for (std::size_t i = 0; i < n; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (std::size_t j = 0; j < 8 && i + j < n; ++j) buf[i + j] = static_cast<std::uint8_t>(x >> (8 * j));
    }
    sum.Update(buf.data(), n);
    co_await asio::async_write(stream, asio::buffer(buf.data(), n), asio::use_awaitable);
    sent += n;
  }
  co_return sum.Hex();
}

// Reads exactly `total` bytes; returns their SHA-256.
template <class Stream>
asio::awaitable<std::string> ReceiveSum(Stream& stream, std::uint64_t total, std::size_t chunk = 64 * 1024) {
  std::vector<std::uint8_t> buf(chunk);
  Sha256 sum;
  for (std::uint64_t got = 0; got < total;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - got));
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf.data(), want), asio::use_awaitable);
    sum.Update(buf.data(), n);
    got += n;
  }
  co_return sum.Hex();
}

}  // namespace lumo::ssh::testing
