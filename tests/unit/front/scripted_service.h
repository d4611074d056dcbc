// ScriptedService is a local service that answers each request with whatever bytes its script
// gives, however wrong: a body after HEAD, bytes past the Content-Length, an answer nobody
// asked for. It counts what it sees so that tests wait for events rather than for time.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace lumo::testing {

class ScriptedService {
 public:
  struct Answer {
    std::string bytes;           // sent as soon as the request has arrived
    std::string later;           // sent when the test calls SendLater
    bool close = false;          // close the connection after bytes (without saying so)
    bool reset = false;          // reset the connection instead of answering
    std::chrono::milliseconds hold{0};  // wait this long first, unless the front closes
  };
  using Script = std::function<Answer(std::string_view method, std::string_view target)>;

  // Plain is a well-formed keep-alive answer whose body is the request's target.
  static std::string Plain(std::string_view target) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", target.size(), target);
  }

  explicit ScriptedService(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 256) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("scripted service: listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ScriptedService() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  [[nodiscard]] int Port() const { return port_; }

  // WaitFor waits up to 15 s for pred, called under the service's lock, to hold.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(15), pred);
  }
  // Counts, read under WaitFor or once the traffic is over.
  int accepted = 0;        // connections from the front
  int endedByFront = 0;    // of those, ended by the front
  int closedByService = 0; // of those, closed by the script's close
  int requests = 0;        // request heads read
  int laterSent = 0;       // SendLater bytes written
  std::vector<std::string> targets;  // of every request, in arrival order

  // SendLater lets every connection waiting with later bytes send them, and waits until one has.
  bool SendLater() {
    int before = 0;
    {
      std::lock_guard lock(mu_);
      before = laterSent;
      ++laterAllowed_;
    }
    cv_.notify_all();
    return WaitFor([&] { return laterSent > before; });
  }

 private:
  void Accept() {
    while (true) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted;
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
      cv_.notify_all();
    }
  }

  // Serve answers the requests of one connection; request bodies are read by Content-Length.
  void Serve(int fd) {
    std::string in;
    bool byFront = false;
    while (true) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (!Read(fd, in, byFront)) break;
        continue;
      }
      const std::string head = in.substr(0, end);
      std::size_t length = 0;
      for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = std::string_view(head).substr(at + 2);
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
          length = std::stoul(std::string(line.substr(15, line.find("\r\n") - 15)));
        }
      }
      while (in.size() < end + 4 + length) {
        if (!Read(fd, in, byFront)) break;
      }
      if (in.size() < end + 4 + length) break;
      in.erase(0, end + 4 + length);
      const auto sp = head.find(' ');
      const std::string method = head.substr(0, sp);
      const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      // The ticket is taken as the request is counted: a test that has seen the count may let
      // the later bytes go at once.
      int ticket = 0;
      {
        std::lock_guard lock(mu_);
        ++requests;
        targets.push_back(target);
        ticket = laterAllowed_;
      }
      cv_.notify_all();
      const Answer answer = script_(method, target);
      if (answer.reset) {
        Reset(fd);
        return;
      }
      if (answer.hold.count() > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(answer.hold.count())) > 0) {
          char byte;
          if (::recv(fd, &byte, 1, MSG_PEEK) <= 0) {
            byFront = true;
            break;
          }
        }
      }
      if (!WriteAll(fd, answer.bytes)) break;
      if (!answer.later.empty()) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || laterAllowed_ > ticket; });
        if (stopping_) break;
        lock.unlock();
        if (!WriteAll(fd, answer.later)) break;
        lock.lock();
        ++laterSent;
        cv_.notify_all();
      }
      if (answer.close) break;
    }
    std::lock_guard lock(mu_);
    ::shutdown(fd, SHUT_RDWR);
    if (byFront) {
      ++endedByFront;
    } else {
      ++closedByService;
    }
    cv_.notify_all();
  }

  // Reset ends the connection with a reset: closed with unread bytes or lingering for no time.
  void Reset(int fd) {
    const linger now{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    std::lock_guard lock(mu_);
    ::close(fd);
    std::erase(fds_, fd);
    ++closedByService;
    cv_.notify_all();
  }

  // Read appends what arrives; false at the end of the stream (noted as the front's doing).
  static bool Read(int fd, std::string& in, bool& byFront) {
    char buffer[16384];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      byFront = true;
      return false;
    }
    in.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  static bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int laterAllowed_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

}  // namespace lumo::testing
