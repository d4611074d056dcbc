#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "core/event_loop.h"

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace lumo::core {

struct EventLoop::Impl {
  // The hint tells Asio how many threads run the loop; with one it skips cross-thread wake-ups.
  explicit Impl(unsigned threadCount) : io(static_cast<int>(threadCount)), count(threadCount) {}

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  unsigned count;
  std::vector<std::thread> threads;
};

EventLoop::EventLoop(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

EventLoop::~EventLoop() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
}

boost::asio::io_context& EventLoop::Io() { return impl_->io; }

boost::asio::any_io_executor EventLoop::Serial() {
  if (impl_->count == 1) return impl_->io.get_executor();
  return boost::asio::make_strand(impl_->io);
}

}  // namespace lumo::core
