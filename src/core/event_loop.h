// The program's one event loop: an io_context run by a small pool of threads. SSH
// connections, the front server and the inspector all run on it. Destroying the loop stops
// it and joins the threads.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumo::core {

class EventLoop {
 public:
  // threads 0 means one per core.
  explicit EventLoop(unsigned threads = 0);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  [[nodiscard]] boost::asio::io_context& Io();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::core
