// The program's event loop: an io_context run by a small pool of threads. SSH connections,
// the inspector and the profiler run on it; the front server's connections run on a LoopSet
// of their own. Destroying the loop stops it and joins the threads.
#pragma once

#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <memory>

#include <boost/asio/any_io_executor.hpp>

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

  // An executor that runs its work one piece at a time, for one connection's state: the loop
  // itself when one thread runs it (a strand would only add a lock and a queue to every post),
  // else a strand of its own.
  [[nodiscard]] boost::asio::any_io_executor Serial();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::core
