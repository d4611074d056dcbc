/*
 * Serves scripted HTTP/1.1 answers over real loopback sockets. One thread accepts connections and
 * starts a further thread for each, which reads whole requests, records them and sends the next
 * scripted answer. The script is one queue shared by all connections, so answers are handed out in
 * the order requests ask for them, whichever connection carries them. A single mutex guards the
 * script, the records, the descriptors and the stop flag while the threads run. Destruction sets
 * the flag, shuts the sockets down to wake blocked threads, joins them, and only then closes the
 * descriptors.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumo::testing {
namespace {

int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // The zeroed address asked for port 0, which lets the kernel pick a free port; getsockname reads
  // back which one it chose.
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a connection the client has closed return an error; without it
    // SIGPIPE would end the test process. After a short send the loop goes on with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Looks only behind line breaks, so the request line is never taken for a header, and compares
// names without regard to case. The head must keep the line break after its last header, since the
// value is cut there: "Content-Length: 12" gives "12". A missing header gives an empty string.
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, name.c_str(), name.size()) == 0 && head[pos + name.size()] == ':') {
      const auto start = head.find_first_not_of(' ', pos + name.size() + 1);
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

LoopbackServer::LoopbackServer() {
  listener_ = ListenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // Only the acceptor adds to workers_ and open_, so it is joined first; from then on neither list
  // can grow while it is walked.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  for (const int fd : open_) ::close(fd);
  ::close(listener_);
}

std::string LoopbackServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::Answer(ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(answer));
}

std::vector<ReceivedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t LoopbackServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

ScriptedAnswer LoopbackServer::next() {
  std::lock_guard lock(mu_);
  if (script_.empty()) return ScriptedAnswer{.body = "{}"};
  ScriptedAnswer answer = std::move(script_.front());
  script_.pop_front();
  return answer;
}

// True when the server began to stop before the delay ran out, so a long scripted delay cannot
// hold up the destructor.
bool LoopbackServer::waitStopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return stopCv_.wait_for(lock, delay, [this] { return stopping_; });
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // The flag is read under the lock the destructor sets it under. A connection accepted after
    // the destructor's shutdown pass is therefore closed here, not given a worker that nothing
    // would wake.
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_.push_back(fd);
    const std::size_t number = ++connections_;
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

void LoopbackServer::serve(int fd, std::size_t number) {
  // The descriptor is closed only by the destructor, so its number cannot be reused by a
  // socket of the client while this server might still shut it down.
  struct HangUp {
    int fd;
    ~HangUp() { ::shutdown(fd, SHUT_RDWR); }
  } hangUp{fd};
  std::string buffer;
  char chunk[65536];
  for (;;) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buffer.substr(0, headEnd + 2);
    const std::string length = HeaderValue(head, "Content-Length");
    const std::size_t bodySize = length.empty() ? 0 : std::stoul(length);
    while (buffer.size() < headEnd + 4 + bodySize) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    request.raw = buffer.substr(0, headEnd + 4 + bodySize);
    request.body = buffer.substr(headEnd + 4, bodySize);
    request.method = head.substr(0, head.find(' '));
    // For "GET /v1/connect HTTP/1.1" the method has 3 characters, the target starts at 4 and the
    // next space is at 15, which leaves 15 - 3 - 1 = 11 characters.
    request.target = head.substr(request.method.size() + 1, head.find(' ', request.method.size() + 1) - request.method.size() - 1);
    request.connection = number;
    // Bytes beyond this request stay in the buffer, as they may already be the start of the next
    // one.
    buffer.erase(0, headEnd + 4 + bodySize);
    {
      // Recorded before the answer goes out, so a test that has its answer also finds the request
      // in Requests().
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }

    const ScriptedAnswer answer = next();
    if (answer.delay.count() > 0 && waitStopped(answer.delay)) return;
    if (answer.drop) return;
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size() + answer.fillerBytes) + "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + answer.body;
    if (!SendAll(fd, out)) return;
    const std::string filler(65536, ' ');
    // With fillerBytes at 70000 this sends one block of 65536 and one of 4464, so a huge body
    // never has to exist in memory.
    for (std::size_t left = answer.fillerBytes; left > 0;) {
      const std::size_t n = std::min(left, filler.size());
      if (!SendAll(fd, std::string_view(filler).substr(0, n))) return;
      left -= n;
    }
  }
}

std::string RefusedURL() {
  int port = 0;
  const int fd = ListenOnLoopback(port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace lumo::testing
