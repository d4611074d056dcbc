/*
 * Tests that a LoopSet gives each loop a thread of its own and hands loops out in rotation.
 * ThreadsOf posts handlers to one loop and gathers the ids of the threads that ran them, so the
 * size of the set tells how many threads serve it.
 */
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "core/loop_set.h"

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace lumo::core {
namespace {

// The thread ids that ran `posts` handlers posted to one loop.
std::set<std::thread::id> ThreadsOf(boost::asio::io_context& io, int posts) {
  std::vector<std::future<std::thread::id>> ran;
  for (int i = 0; i < posts; ++i) {
    auto promise = std::make_shared<std::promise<std::thread::id>>();
    ran.push_back(promise->get_future());
    boost::asio::post(io, [promise] { promise->set_value(std::this_thread::get_id()); });
  }
  std::set<std::thread::id> ids;
  // get() waits for each handler, and the set folds repeated ids into one.
  for (auto& f : ran) ids.insert(f.get());
  return ids;
}

TEST(LoopSet, EachLoopKeepsToOneThreadOfItsOwnAndNextTakesThemInTurn) {
  LoopSet loops(2);
  ASSERT_EQ(loops.Size(), 2u);
  EXPECT_EQ(&loops.Next(), &loops.At(0));
  EXPECT_EQ(&loops.Next(), &loops.At(1));
  // With two loops the third call wraps round to the first.
  EXPECT_EQ(&loops.Next(), &loops.At(0));

  const auto first = ThreadsOf(loops.At(0), 50);
  const auto second = ThreadsOf(loops.At(1), 50);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*first.begin(), *second.begin());
  EXPECT_NE(*first.begin(), std::this_thread::get_id());
}

TEST(LoopSet, ZeroMeansOneLoopPerCore) {
  LoopSet loops(0);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  EXPECT_EQ(loops.Size(), std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace lumo::core
