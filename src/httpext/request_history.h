// RequestHistory keeps the requests that passed the front, oldest first, for the inspector.
// It is shared by the history handler (appends) and the inspector (reads, resets); every
// operation takes one lock, and entries never change once appended, so a reader encodes
// what Read handed out after the lock is released.
//
// Bounds: a visitor of the public URL decides how many requests arrive and how big they
// are, so the history holds at most maxEntries entries and about maxBytes of them,
// dropping the oldest first. The newest entry is always kept, even alone over the bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "httpext/header_block.h"
#include "httpext/header_map.h"

namespace lumo::httpext {

// An entry comes in three forms of one shape, told apart by how they hold texts and heads:
// Entry, as the history keeps it, views into one allocation of its own (PackEntry makes it);
// PlainEntry, which owns its fields, for entries built by hand; EntryParts, views of what a
// request left behind, which PackEntry copies.
template <class Text, class Head>
struct EntryRequestOf {
  Text Method;
  Text Path;  // decoded, without the query
  Text UserAgent;
  Text RemoteAddr;  // FirstSourceIP, or ""
  Head Headers{};
  Text Query;  // the raw query string, without "?"
  Text Body;   // the bytes the chain read, or kSkippedBody
  std::int64_t BodySize = 0;
  // BodyKept tells a real body from one recorded as kSkippedBody (which a visitor can send).
  bool BodyKept = true;
};

template <class Text, class Head>
struct EntryResponseOf {
  Text Status;  // reason phrase; "" for a code without one
  int StatusCode = 0;
  Text Body;  // the bytes sent, or kSkippedBody
  std::int64_t BodySize = 0;
  Head Headers{};
};

template <class Text, class Head>
struct EntryOf {
  Text ID;
  std::chrono::nanoseconds Duration{0};
  EntryRequestOf<Text, Head> Request;
  EntryResponseOf<Text, Head> Response;
  std::chrono::sys_time<std::chrono::nanoseconds> CreateTime;
  // Tunnel names the tunnel the request came through when one process runs several; empty
  // otherwise, and then left out of the JSON.
  Text Tunnel;
  Text ReplayOf;  // the id of the entry this request replayed; "" for a visitor's
};

using Entry = EntryOf<std::string_view, HeaderBlock>;
using PlainEntry = EntryOf<std::string, HeaderMap>;
using EntryParts = EntryOf<std::string_view, const HeaderMap*>;  // a null head is empty

// PackEntry copies the parts into an entry that holds them, its shared state and itself in
// one allocation, so that the history frees one piece where it drops an entry.
[[nodiscard]] std::shared_ptr<const Entry> PackEntry(const EntryParts& parts);
[[nodiscard]] std::shared_ptr<const Entry> PackEntry(const PlainEntry& plain);
// Unpack gives the entry's fields as copies.
[[nodiscard]] PlainEntry Unpack(const Entry& entry);

inline constexpr std::string_view kSkippedBody = "<skipped>";

struct HistoryLimits {
  // Enough for a long debugging session; small enough that the client stays light.
  std::size_t maxEntries = 10'000;
  std::size_t maxBytes = std::size_t{64} << 20;
};

// EntryBytes estimates the memory an entry holds: its texts plus a fixed cost per field.
[[nodiscard]] std::size_t EntryBytes(const Entry& entry);

// HistoryEvent is what a listener hears: an entry appended (entry set) or a reset (entry null).
struct HistoryEvent {
  std::shared_ptr<const Entry> entry;
};

class RequestHistory {
 public:
  using EntryPtr = std::shared_ptr<const Entry>;
  // A Listener is called with the history's lock held, in the order of the changes: it must
  // only hand the event on (post it to its own loop), never block or call the history.
  using Listener = std::function<void(const HistoryEvent&)>;
  using ListenerId = std::uint64_t;

  explicit RequestHistory(HistoryLimits limits = {}) : limits_(limits) {}

  void Write(EntryPtr entry);
  // PrefetchForWrite starts loading what the next Write and PackEntry on this thread touch,
  // which ten thousand requests after it was last used is out of the cache: the entry the bound
  // drops next and the block of the one dropped before, which the next entry is packed into.
  // Called a little before them, so that the loads overlap the work in between and nothing else
  // runs on the core meanwhile to push the lines out again.
  void PrefetchForWrite() const;
  // Read gives the entries at the moment of the call; later writes and resets leave the
  // returned list alone.
  [[nodiscard]] std::vector<EntryPtr> Read() const;
  void Reset();

  // Bytes is the current estimate the byte bound is checked against.
  [[nodiscard]] std::size_t Bytes() const;

  // Listen adds a listener of later changes; Unlisten removes it, after which it is no
  // longer called.
  [[nodiscard]] ListenerId Listen(Listener listener);
  void Unlisten(ListenerId id);

  // ExpectReplay marks the request id the inspector gives a replayed request, so that its
  // entry names the entry it replays; TakeReplayOf gives (and forgets) that name. The
  // history handler asks only while HasPendingReplays, which costs no lock.
  void ExpectReplay(const std::string& requestID, std::string replayOf);
  [[nodiscard]] std::string TakeReplayOf(const std::string& requestID);
  [[nodiscard]] bool HasPendingReplays() const { return pendingReplays_.load(std::memory_order_relaxed) > 0; }

 private:
  void Notify(const HistoryEvent& event);

  HistoryLimits limits_;
  mutable std::mutex mu_;
  std::deque<EntryPtr> data_;
  std::deque<std::size_t> sizes_;
  std::size_t bytes_ = 0;
  // The entry the bound drops next when the history is full, else 0; read without the lock,
  // only for a prefetch, which never faults even on memory freed meanwhile.
  std::atomic<std::uintptr_t> nextDropped_{0};
  std::map<ListenerId, Listener> listeners_;
  ListenerId nextListener_ = 1;
  std::map<std::string, std::string> replays_;  // request id -> replayed entry's id
  std::atomic<std::size_t> pendingReplays_{0};
};

}  // namespace lumo::httpext
