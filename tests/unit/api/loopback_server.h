// A small HTTP/1.1 server on 127.0.0.1 for the API client's tests. It answers from a script
// (status, headers, body, a delay, or a dropped connection), keeps connections open between
// requests, and records every request byte for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumo::testing {

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t fillerBytes = 0;  // this many more body bytes after body, generated as sent
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection instead of answering
};

struct ReceivedRequest {
  std::string raw;  // request line, headers and body as they arrived
  std::string method;
  std::string target;
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it came on
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();

  [[nodiscard]] std::string URL() const;
  // Answer queues the answer to a later request; with none queued the answer is 200 "{}".
  void Answer(ScriptedAnswer answer);
  [[nodiscard]] std::vector<ReceivedRequest> Requests() const;
  [[nodiscard]] std::size_t Connections() const;

 private:
  void acceptLoop();
  void serve(int fd, std::size_t number);
  ScriptedAnswer next();
  bool waitStopped(std::chrono::milliseconds delay);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::deque<ScriptedAnswer> script_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::size_t connections_ = 0;
  std::thread acceptor_;
};

// RefusedURL is an http URL on a loopback port where nothing listens.
[[nodiscard]] std::string RefusedURL();

}  // namespace lumo::testing
