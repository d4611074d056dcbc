#include "core/block_cache.h"

#include <malloc.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumo::core::blocks {
namespace {

std::size_t ClassBytes(std::size_t size) {
  return size == 0 ? kClassBytes : (size + kClassBytes - 1) / kClassBytes * kClassBytes;
}

TEST(BlockCache, AFreedBlockServesTheNextRequestOfItsSizeOnTheThread) {
  for (const std::size_t size : {0, 1, 63, 64, 65, 1000, 1032, 1041, 4095, 4096}) {
    SCOPED_TRACE(size);
    void* block = Allocate(size);
    ASSERT_NE(block, nullptr);
    const std::size_t held = HeldBytes();
    std::memset(block, 0xab, size);
    Release(block, size);
    EXPECT_EQ(HeldBytes(), held + ClassBytes(size));
    EXPECT_EQ(Allocate(size), block);
    EXPECT_EQ(HeldBytes(), held);

    // Without the size, the block is filed by what it holds, which serves a request of the size.
    std::memset(block, 0xcd, size);
    Release(block);
    if (malloc_usable_size(block) < ClassBytes(size) + kClassBytes) {
      EXPECT_EQ(Allocate(size), block);
    } else {
      EXPECT_EQ(Allocate(ClassBytes(size) + kClassBytes), block);
    }
    Release(block, size);
    void* larger = Allocate(ClassBytes(size) + 1);
    EXPECT_NE(larger, block) << "a block is never given for more than it holds";
    EXPECT_EQ(Allocate(size), block);
    Release(block, size);
    Release(larger, ClassBytes(size) + 1);
  }
}

TEST(BlockCache, LargeBlocksAndBlocksPastTheBoundGoBackToMalloc) {
  const std::size_t held = HeldBytes();
  for (const std::size_t size : {kMaxBlockBytes + kClassBytes, std::size_t{1} << 20}) {
    Release(Allocate(size), size);
    Release(Allocate(size));
    EXPECT_EQ(HeldBytes(), held) << size;
  }

  std::vector<void*> blocks;
  for (std::size_t i = 0; i < 2 * kMaxHeldBytes / kMaxBlockBytes; ++i) blocks.push_back(Allocate(kMaxBlockBytes));
  for (void* block : blocks) Release(block, kMaxBlockBytes);
  EXPECT_LE(HeldBytes(), kMaxHeldBytes);
  EXPECT_GT(HeldBytes(), kMaxHeldBytes - kMaxBlockBytes);
  for (void*& block : blocks) block = Allocate(kMaxBlockBytes);
  EXPECT_LT(HeldBytes(), held + kMaxBlockBytes);
  for (void* block : blocks) Release(block, kMaxBlockBytes);
}

TEST(BlockCache, AThreadGivesItsBlocksBackWhenItEnds) {
  const std::size_t inUse = mallinfo2().uordblks;
  std::thread([] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kMaxHeldBytes / kMaxBlockBytes; ++i) blocks.push_back(Allocate(kMaxBlockBytes));
    for (void* block : blocks) Release(block);
    EXPECT_GE(HeldBytes(), kMaxHeldBytes / 2);
  }).join();
  // Without the drain the thread's half megabyte would still be in use.
  EXPECT_LT(mallinfo2().uordblks, inUse + kMaxHeldBytes / 4);
}

// Blocks of random sizes, each filled with its own byte while it is out, passed between threads
// and freed where they land: a block handed out twice, or smaller than asked for, shows as a
// byte changed under its owner (and to the address sanitizer, as a write past a block).
TEST(BlockCache, BlocksPassedBetweenThreadsAreNeverSharedOrShort) {
  struct Out {
    unsigned char* p;
    std::size_t size;
    unsigned char fill;
  };
  constexpr int kThreads = 4;
  constexpr int kSteps = 20'000;
  std::vector<std::vector<Out>> handed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handed] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      std::vector<Out> live;
      const auto check = [](const Out& o) {
        for (std::size_t i = 0; i < o.size; ++i) {
          if (o.p[i] != o.fill) return false;
        }
        return true;
      };
      for (int step = 0; step < kSteps; ++step) {
        if (live.size() < 64 && rng() % 2 == 0) {
          const std::size_t size = rng() % (kMaxBlockBytes + 512);
          Out o{static_cast<unsigned char*>(Allocate(size)), size, static_cast<unsigned char>(rng())};
          std::memset(o.p, o.fill, size);
          live.push_back(o);
        } else if (!live.empty()) {
          const std::size_t i = rng() % live.size();
          ASSERT_TRUE(check(live[i])) << "thread " << t << " step " << step;
          if (rng() % 3 == 0) {
            Release(live[i].p);
          } else {
            Release(live[i].p, live[i].size);
          }
          live[i] = live.back();
          live.pop_back();
        }
      }
      handed[t] = live;
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  // Each thread frees what its neighbour left.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handed] {
      for (const Out& o : handed[(t + 1) % kThreads]) {
        for (std::size_t i = 0; i < o.size; ++i) ASSERT_EQ(o.p[i], o.fill);
        Release(o.p, o.size);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace lumo::core::blocks
