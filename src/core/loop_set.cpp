/*
 * Runs each io_context on its own thread from construction until the destructor stops and joins
 * them.
 */
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "core/loop_set.h"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace lumo::core {

struct LoopSet::Loop {
  // One thread runs it, which lets Asio skip waking other threads.
  boost::asio::io_context io{1};
  // Keeps run() from returning while the loop has nothing to do.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

LoopSet::LoopSet(unsigned threads) {
  // hardware_concurrency may return 0, and Next divides by the number of loops.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_) threads_.emplace_back([io = &loop->io] { io->run(); });
}

LoopSet::~LoopSet() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  // The loops may be freed only after their threads have ended.
  for (auto& t : threads_) t.join();
}

boost::asio::io_context& LoopSet::At(std::size_t i) const { return loops_[i]->io; }

boost::asio::io_context& LoopSet::Next() {
  // Relaxed order suffices: the counter only picks an index and guards no other data.
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

}  // namespace lumo::core
