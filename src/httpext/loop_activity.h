// LoopActivity counts the requests that one event loop is answering, so that reads can be
// paced by how busy the loop is.
//
// Asio tries every socket read at once. A read made just after writing to the peer (the next
// request after an answer, the service's answer after its request) nearly always finds
// nothing yet, and that empty read is a system call spent for nothing. While other requests
// are in flight on the loop, such a read first waits one turn of the loop: the turn serves
// the others, the peer gets time to answer, and the read then usually finds its bytes. On a
// quiet loop the read goes ahead at once, as an extra turn would only cost a poll of its own.
#pragma once

#include <utility>  // must precede the Asio headers with Boost 1.74 and GCC 12

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace lumo::httpext {

class LoopActivity final : public boost::asio::execution_context::service {
 public:
  using key_type = LoopActivity;
  static inline boost::asio::execution_context::id id;

  explicit LoopActivity(boost::asio::execution_context& context) : service(context) {}

  // Of gives the record of the loop that runs the executor's work.
  static LoopActivity& Of(const boost::asio::any_io_executor& executor);

  // Busy is true when more than `own` requests are in flight: a caller that is itself
  // answering one passes 1.
  [[nodiscard]] bool Busy(int own) const { return inFlight_.load(std::memory_order_relaxed) > own; }

  // InFlight counts one request for as long as it lives.
  class InFlight {
   public:
    explicit InFlight(LoopActivity& a) : a_(a) { a_.inFlight_.fetch_add(1, std::memory_order_relaxed); }
    ~InFlight() { a_.inFlight_.fetch_sub(1, std::memory_order_relaxed); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    LoopActivity& a_;
  };

 private:
  void shutdown() override {}

  // Atomic: a shared io_context runs the requests of one record on several threads.
  std::atomic<int> inFlight_{0};
};

}  // namespace lumo::httpext
