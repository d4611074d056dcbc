/*
 * Tests RunningOn and EventLoop::Serial by posting work and looking at what it sees from inside.
 * RunningOnInside carries an answer out of a handler through a promise, and both tests use it. The
 * first test tries pairs of executors, the second floods one serial executor and watches for two
 * handlers active at once.
 */
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "core/event_loop.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "core/running_on.h"

namespace lumo::core {
namespace {

namespace asio = boost::asio;

// Whether RunningOn(of) holds inside work posted to `to`.
bool RunningOnInside(const asio::any_io_executor& to, const asio::any_io_executor& of) {
  std::promise<bool> seen;
  asio::post(to, [&] { seen.set_value(RunningOn(of)); });
  // Blocks until the handler has run, so a call from the only thread that serves `to` would wait
  // forever.
  return seen.get_future().get();
}

TEST(RunningOn, HoldsOnlyInsideWorkOfThatExecutor) {
  EventLoop loop(1);
  EventLoop other(1);
  // The strand is built over the same loop as plain, which lets the cases tell "on the loop" apart
  // from "on the strand": strand work is also loop work, but not the other way round.
  const asio::any_io_executor plain = loop.Io().get_executor();
  const asio::any_io_executor strand = asio::make_strand(loop.Io());
  asio::thread_pool pool(1);
  const asio::any_io_executor foreign = pool.get_executor();

  struct Case {
    const char* name;
    asio::any_io_executor to, of;
    bool want;
  };
  const std::vector<Case> cases{
      {"the loop, inside it", plain, plain, true},
      {"the loop, inside another loop", other.Io().get_executor(), plain, false},
      {"a strand, inside it", strand, strand, true},
      {"a strand, inside its loop but not the strand", plain, strand, false},
      {"the loop, inside a strand of it", strand, plain, true},
      // An executor of a kind it does not know: the caller posts, which is always correct.
      {"a thread pool, inside it", foreign, foreign, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunningOnInside(c.to, c.of), c.want) << c.name;
  EXPECT_FALSE(RunningOn(plain)) << "the test's own thread";
  EXPECT_FALSE(RunningOn(strand)) << "the test's own thread";
  EXPECT_FALSE(RunningOn(asio::any_io_executor())) << "no executor";
}

// Work on Serial() never overlaps, with one thread or several running the loop.
TEST(EventLoop, SerialRunsOnePieceAtATime) {
  for (unsigned threads : {1u, 2u}) {
    EventLoop loop(threads);
    const auto serial = loop.Serial();
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    constexpr int kPieces = 400;
    std::vector<std::future<void>> done;
    for (int i = 0; i < kPieces; ++i) {
      // The handler shares the promise, so it stays alive until set_value has returned, even if
      // the test already has the result.
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      asio::post(serial, [&, p] {
        // fetch_add returns the count before the addition, so anything but 0 means another piece
        // is still between here and fetch_sub.
        if (active.fetch_add(1) != 0) overlapped = true;
        // Yielding stretches each piece, giving a second thread time to enter if nothing held it
        // back.
        for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
        active.fetch_sub(1);
        p->set_value();
      });
    }
    // Waits for all the pieces, so overlapped is final when it is read.
    for (auto& f : done) f.get();
    EXPECT_FALSE(overlapped) << threads << " thread(s)";
    EXPECT_TRUE(RunningOnInside(serial, serial)) << threads << " thread(s)";
  }
}

}  // namespace
}  // namespace lumo::core
