// Helpers for tests that talk HTTP over loopback: a Python backend process, an io_context
// running on two threads, and a blocking client whose every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_process.h"

namespace lumo::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

#ifdef LUMO_TEST_BACKEND
// Backend runs backend.py; port 0 lets it choose.
class Backend {
 public:
  explicit Backend(int port = 0) {
    if (auto err = process_.Start({"/usr/bin/python3", LUMO_TEST_BACKEND, std::to_string(port)})) {
      throw std::runtime_error(*err);
    }
    auto line = process_.ReadLine(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!line) throw std::runtime_error("backend did not start");
    port_ = std::stoi(*line);
  }
  [[nodiscard]] int Port() const { return port_; }

 private:
  ChildProcess process_;
  int port_ = 0;
};
#endif

// FreePort gives a loopback port that nothing listens on (bound once, then released).
inline int FreePort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Loop runs an io_context on two threads, as the program does.
class Loop {
 public:
  Loop() : guard_(ioc.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc.run(); });
  }
  ~Loop() {
    guard_.reset();
    ioc.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context ioc;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using Response = http::response<http::string_body>;

// Client is one connection to a server; each wait gives up after kWait.
class Client {
 public:
  static constexpr auto kWait = std::chrono::seconds(15);

  explicit Client(const std::string& address) : socket_(ioc_) {
    const auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    socket_.connect(tcp::endpoint(asio::ip::make_address(host), std::stoi(address.substr(colon + 1))));
  }

  void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  // ShutdownSend ends the sending side only, as `nc -N` does after its request.
  void ShutdownSend() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Reset leaves at once, with a reset rather than an orderly end of stream.
  void Reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

  // Read reads one response; nothing when the connection ended or the wait ran out.
  std::optional<Response> Read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 32);
    parser.header_limit(1 << 20);
    if (head) parser.skip(true);
    boost::system::error_code ec;
    bool done = false;
    http::async_read(socket_, buffer_, parser, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!Run(done) || ec) return std::nullopt;
    return parser.release();
  }

  // ReadHeader reads a response header only, leaving the body to ReadSome.
  std::optional<http::response_parser<http::string_body>::value_type> ReadHeader() {
    parser_.emplace();
    parser_->body_limit(1ull << 32);
    boost::system::error_code ec;
    bool done = false;
    http::async_read_header(socket_, buffer_, *parser_, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!Run(done) || ec) return std::nullopt;
    return parser_->get();
  }

  // ReadRaw gives the next bytes of the connection, buffered ones first; "" at the end.
  std::string ReadRaw() {
    if (buffer_.size() > 0) {
      std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      buffer_.consume(buffer_.size());
      return out;
    }
    char data[65536];
    boost::system::error_code ec;
    std::size_t n = 0;
    bool done = false;
    socket_.async_read_some(asio::buffer(data), [&](boost::system::error_code e, std::size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    if (!Run(done) || ec) return {};
    return std::string(data, n);
  }

  // Closed is true when the server ends the connection within the wait. It polls the
  // descriptor itself: Asio does not report an end of stream a second time.
  bool Closed() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) return false;
    char byte;
    const auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n <= 0;
  }

 private:
  bool Run(bool& done) {
    ioc_.restart();
    ioc_.run_for(kWait);
    if (!done) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      return false;
    }
    return true;
  }

  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
};

// Get is one request on a fresh connection.
inline std::optional<Response> Get(const std::string& address, std::string_view raw, bool head = false) {
  Client c(address);
  c.Send(raw);
  return c.Read(head);
}

}  // namespace lumo::testing
