// The program's event loop: an io_context run by a small pool of threads. SSH connections,
// the inspector and the profiler run on it; the front server's connections run on a LoopSet
// of their own. Destroying the loop stops it and joins the threads.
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
