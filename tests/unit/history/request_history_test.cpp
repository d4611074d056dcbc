/*
 * Checks that RequestHistory keeps entries in write order, drops the oldest once a count or byte
 * bound is passed, and hands out snapshots that later writes and resets leave alone. Entries carry
 * numbers as IDs, so a test reads order and loss straight from the ID list. One test runs writers,
 * a reader and a resetter against a single history; the rest use one thread and cover listeners
 * and the pairing of replay IDs.
 */
#include "httpext/request_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace lumo::httpext {
namespace {

// The ID is the plain decimal of seq, which lets tests turn it back into a number with std::stoi;
// bodyBytes pads the response body to drive the byte bound.
std::shared_ptr<const Entry> MakeEntry(int seq, std::size_t bodyBytes = 0) {
  PlainEntry e;
  e.ID = std::to_string(seq);
  e.Response.Body.assign(bodyBytes, 'b');
  return PackEntry(e);
}

std::vector<std::string> Ids(const std::vector<RequestHistory::EntryPtr>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.emplace_back(e->ID);
  return ids;
}

TEST(RequestHistory, KeepsOrderAndReadIsASnapshot) {
  RequestHistory h;
  h.Write(MakeEntry(1));
  h.Write(MakeEntry(2));
  const auto before = h.Read();
  h.Write(MakeEntry(3));
  h.Reset();
  EXPECT_EQ(Ids(before), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Read().empty());
  EXPECT_EQ(h.Bytes(), 0u);
  h.Write(MakeEntry(4));
  EXPECT_EQ(Ids(h.Read()), (std::vector<std::string>{"4"}));
}

TEST(RequestHistory, DefaultBoundsDropTheOldestFirst) {
  RequestHistory h;
  const int total = 10'005;
  // Five writes over the bound of 10,000 push out entries 1 to 5, so the front is 6.
  for (int i = 1; i <= total; ++i) h.Write(MakeEntry(i));
  auto entries = h.Read();
  ASSERT_EQ(entries.size(), 10'000u);
  EXPECT_EQ(entries.front()->ID, "6");
  EXPECT_EQ(entries.back()->ID, std::to_string(total));

  RequestHistory big;
  const std::size_t body = std::size_t{1} << 20;
  for (int i = 1; i <= 70; ++i) big.Write(MakeEntry(i, body));
  entries = big.Read();
  EXPECT_LE(big.Bytes(), std::size_t{64} << 20);
  EXPECT_GE(big.Bytes(), std::size_t{62} << 20);  // nearly full, not emptied
  EXPECT_EQ(entries.back()->ID, "70");
  // The survivors must be an unbroken run ending at 70: if 63 were kept, the front would be 70 -
  // 63 + 1 = 8.
  EXPECT_EQ(std::stoi(std::string(entries.front()->ID)), 70 - static_cast<int>(entries.size()) + 1);
}

// Entry 2 breaks the byte bound by itself, yet stays because it is the newest. It goes as soon as
// entry 3 arrives.
TEST(RequestHistory, NewestEntryIsKeptEvenAloneOverTheBound) {
  RequestHistory h({.maxEntries = 10, .maxBytes = 1000});
  h.Write(MakeEntry(1, 10));
  h.Write(MakeEntry(2, 5000));
  EXPECT_EQ(Ids(h.Read()), (std::vector<std::string>{"2"}));
  h.Write(MakeEntry(3, 10));
  EXPECT_EQ(Ids(h.Read()), (std::vector<std::string>{"3"}));
}

TEST(RequestHistory, ConcurrentWritesReadsAndResetsStayConsistent) {
  RequestHistory h({.maxEntries = 500, .maxBytes = std::size_t{64} << 20});
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 5000;
  std::atomic<bool> failed{false};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer has its own block of numbers, so n / kPerWriter names the writer: 12003 / 5000
      // is writer 2. The varying body sizes make the byte total depend on which entries are
      // dropped.
      for (int i = 0; i < kPerWriter; ++i) h.Write(MakeEntry(w * kPerWriter + i, i % 64));
      ++writersDone;
    });
  }
  // A reader checks that each writer's entries appear in the order it wrote them and that
  // a snapshot never changes after it was taken: each one is checked again a round later,
  // and the last once more after a reset and a write.
  std::vector<RequestHistory::EntryPtr> previous;
  std::vector<std::string> previousIds;
  threads.emplace_back([&] {
    do {
      const auto snapshot = h.Read();
      const auto ids = Ids(snapshot);
      if (snapshot.size() > 500) failed = true;
      // Starting at -1 lets writer 0's first entry, number 0, pass the strictly rising check.
      std::vector<int> last(kWriters, -1);
      for (const auto& id : ids) {
        const int n = std::stoi(id);
        if (n <= last[n / kPerWriter]) failed = true;
        last[n / kPerWriter] = n;
      }
      if (Ids(previous) != previousIds) failed = true;
      previous = snapshot;
      previousIds = ids;
    } while (writersDone < kWriters);
  });
  threads.emplace_back([&] {
    // The resets end with the writers, or after 200 rounds, so that they cannot keep clearing what
    // is written later.
    for (int i = 0; i < 200 && writersDone < kWriters; ++i) {
      h.Reset();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  const auto entries = h.Read();
  EXPECT_LE(entries.size(), 500u);
  std::size_t bytes = 0;
  // The running total must equal a fresh sum over what is left, or drops and resets have
  // miscounted under contention.
  for (const auto& e : entries) bytes += EntryBytes(*e);
  EXPECT_EQ(h.Bytes(), bytes);
  h.Reset();
  h.Write(MakeEntry(-1));
  EXPECT_EQ(Ids(previous), previousIds);
}

TEST(RequestHistory, ListenersHearAppendsAndResetsInOrderUntilTheyLeave) {
  RequestHistory h({.maxEntries = 2});
  std::vector<std::string> heard;
  // An event without an entry stands for a reset.
  const auto id = h.Listen([&](const HistoryEvent& e) { heard.emplace_back(e.entry ? e.entry->ID : "reset"); });
  h.Write(MakeEntry(1));
  h.Write(MakeEntry(2));
  h.Write(MakeEntry(3));  // drops 1 from the history, and is heard all the same
  h.Reset();
  h.Unlisten(id);
  h.Write(MakeEntry(4));
  h.Unlisten(id);  // a second time is harmless
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "2", "3", "reset"}));
}

TEST(RequestHistory, ExpectedReplayIdIsTakenOnce) {
  RequestHistory h;
  EXPECT_FALSE(h.HasPendingReplays());
  h.ExpectReplay("new", "old");
  EXPECT_TRUE(h.HasPendingReplays());
  // Asking for an unknown ID gives an empty string and leaves the expected pair in place for the
  // next line.
  EXPECT_EQ(h.TakeReplayOf("other"), "");
  EXPECT_EQ(h.TakeReplayOf("new"), "old");
  EXPECT_EQ(h.TakeReplayOf("new"), "");
  EXPECT_FALSE(h.HasPendingReplays());
}
}  // namespace
}  // namespace lumo::httpext
