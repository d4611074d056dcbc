// LoopSet is a few io_contexts, each run by one thread of its own. Work that can be split
// into independent pieces (a client connection and the connections it opens) stays on one
// thread from start to end: no strands, no hand-offs between threads, no shared locks.
// Destroying the set stops the loops and joins their threads; whatever uses a loop must be
// gone or stopped by then.
//
//   core::LoopSet loops;                       // one loop per core
//   asio::co_spawn(loops.Next(), Work(), asio::detached);
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lumo::core {

class LoopSet {
 public:
  // threads 0 means one per core.
  explicit LoopSet(unsigned threads = 0);
  ~LoopSet();
  LoopSet(const LoopSet&) = delete;
  LoopSet& operator=(const LoopSet&) = delete;

  [[nodiscard]] std::size_t Size() const { return loops_.size(); }
  [[nodiscard]] boost::asio::io_context& At(std::size_t i) const;
  // Next gives the loops in turn.
  [[nodiscard]] boost::asio::io_context& Next();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace lumo::core
