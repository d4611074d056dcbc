#include "httpext/request_history.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <sanitizer/asan_interface.h>

namespace lumo::httpext {
namespace {

// Allocation and bookkeeping cost of a string or header field beyond its bytes; rough, but
// it keeps many tiny entries from slipping past the byte bound.
constexpr std::size_t kFieldOverheadBytes = 48;

std::size_t HeaderBytes(const HeaderBlock& header) {
  return kFieldOverheadBytes * (header.FieldCount() + header.ValueCount()) + header.TextBytes();
}

// Texts lists the text fields of an entry of any form, in one order for all.
template <class E>
auto Texts(E& e) {
  return std::tie(e.ID, e.Request.Method, e.Request.Path, e.Request.UserAgent, e.Request.RemoteAddr, e.Request.Query,
                  e.Request.Body, e.Response.Status, e.Response.Body, e.Tunnel, e.ReplayOf);
}

// ConvertInto fills out, an entry of another form, each text and head passed through the
// functions; Convert gives it.
template <class To, class From, class TextFn, class HeadFn>
void ConvertInto(To& out, const From& in, TextFn text, HeadFn head) {
  out.Duration = in.Duration;
  out.Request.BodySize = in.Request.BodySize;
  out.Request.BodyKept = in.Request.BodyKept;
  out.Response.StatusCode = in.Response.StatusCode;
  out.Response.BodySize = in.Response.BodySize;
  out.CreateTime = in.CreateTime;
  std::apply([&](auto&... to) { std::apply([&](const auto&... from) { ((to = text(from)), ...); }, Texts(in)); },
             Texts(out));
  out.Request.Headers = head(in.Request.Headers);
  out.Response.Headers = head(in.Response.Headers);
}

template <class To, class From, class TextFn, class HeadFn>
To Convert(const From& in, TextFn text, HeadFn head) {
  To out;
  ConvertInto(out, in, text, head);
  return out;
}

// EntryBlocks keeps a few blocks of dropped entries on each thread for the next entries to
// be packed there. With the history full, every request frees an entry and packs one of about
// the same size: taking the block back skips the allocator's sorting of large free chunks, and
// the block, prefetched before it was dropped, is still in the cache when the new entry is
// written into it. Sizes are rounded to a class so that entries of similar size share blocks.
class EntryBlocks {
 public:
  static constexpr std::size_t kClassBytes = 256;
  static constexpr std::size_t kMaxBlockBytes = 16 * 1024;
  static constexpr std::size_t kMaxKept = 8;

  static std::size_t Rounded(std::size_t bytes) {
    return bytes > kMaxBlockBytes ? bytes : (bytes + kClassBytes - 1) / kClassBytes * kClassBytes;
  }

  void* Take(std::size_t bytes) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (kept_[i].bytes == bytes) {
        void* p = kept_[i].p;
        kept_[i] = kept_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(p, bytes);
        return p;
      }
    }
    return ::operator new(bytes);
  }

  // PrefetchKept starts loading the blocks the next Take is likely to give: in a full history
  // there is one, the block of the entry dropped by the last write.
  void PrefetchKept() const {
    constexpr std::size_t kLine = 64;
    constexpr std::size_t kMaxBlocks = 2;
    for (std::size_t i = 0; i < count_ && i < kMaxBlocks; ++i) {
      const char* p = static_cast<const char*>(kept_[i].p);
      for (std::size_t off = 0; off < kept_[i].bytes; off += kLine) __builtin_prefetch(p + off, 1);
    }
  }

  void Give(void* p, std::size_t bytes) {
    if (bytes > kMaxBlockBytes || count_ == kMaxKept) {
      ::operator delete(p);
      return;
    }
    // A kept block is free memory: the address sanitizer still reports a use of it.
    ASAN_POISON_MEMORY_REGION(p, bytes);
    kept_[count_++] = {p, bytes};
  }

  EntryBlocks() = default;
  EntryBlocks(const EntryBlocks&) = delete;
  EntryBlocks& operator=(const EntryBlocks&) = delete;
  ~EntryBlocks() {
    for (std::size_t i = 0; i < count_; ++i) {
      ASAN_UNPOISON_MEMORY_REGION(kept_[i].p, kept_[i].bytes);
      ::operator delete(kept_[i].p);
    }
  }

  static EntryBlocks& OfThisThread() {
    thread_local EntryBlocks blocks;
    return blocks;
  }

 private:
  struct Kept {
    void* p;
    std::size_t bytes;
  };
  std::array<Kept, kMaxKept> kept_{};
  std::size_t count_ = 0;
};

// TrailingAllocator gives the shared state of an entry room for its texts behind it, in the
// same allocation; where that room starts goes to *trailing.
template <class T>
struct TrailingAllocator {
  using value_type = T;

  TrailingAllocator(std::size_t room, char** where) : extra(room), trailing(where) {}
  template <class U>
  TrailingAllocator(const TrailingAllocator<U>& other) : extra(other.extra), trailing(other.trailing) {}

  T* allocate(std::size_t n) {
    auto* p = static_cast<char*>(EntryBlocks::OfThisThread().Take(EntryBlocks::Rounded(n * sizeof(T) + extra)));
    *trailing = p + n * sizeof(T);
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    EntryBlocks::OfThisThread().Give(p, EntryBlocks::Rounded(n * sizeof(T) + extra));
  }

  template <class U>
  bool operator==(const TrailingAllocator<U>& other) const {
    return extra == other.extra && trailing == other.trailing;
  }

  std::size_t extra;
  char** trailing;
};


}  // namespace

std::shared_ptr<const Entry> PackEntry(const EntryParts& parts) {
  // The heads are written once, in the thread's draft, and copied whole behind the texts.
  thread_local HeaderBlock::Draft draft;
  draft.Clear();
  const std::array<const HeaderMap*, 2> heads{parts.Request.Headers, parts.Response.Headers};
  std::array<HeaderBlock::Placed, 2> placed{};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (heads[i] != nullptr) placed[i] = draft.Add(*heads[i]);
  }
  const std::string_view headBytes = draft.Bytes();
  std::size_t extra = headBytes.size();
  std::apply([&](const auto&... text) { ((extra += text.size()), ...); }, Texts(parts));
  char* trailing = nullptr;
  auto entry = std::allocate_shared<Entry>(TrailingAllocator<Entry>(extra, &trailing));
  char* p = trailing;
  if (!headBytes.empty()) std::memcpy(p, headBytes.data(), headBytes.size());
  const char* headCopy = p;
  p += headBytes.size();
  std::size_t head = 0;
  // Filled where it stays, without a copy made first.
  ConvertInto(
      *entry, parts,
      [&](std::string_view text) {
        if (text.empty()) return std::string_view();
        CopyText(p, text.data(), text.size());
        p += text.size();
        return std::string_view(p - text.size(), text.size());
      },
      // Called for the request's head, then the response's.
      [&](const HeaderMap*) { return HeaderBlock::Over(headCopy, placed[head++]); });
  return entry;
}

std::shared_ptr<const Entry> PackEntry(const PlainEntry& plain) {
  return PackEntry(Convert<EntryParts>(
      plain, [](const std::string& text) { return std::string_view(text); },
      [](const HeaderMap& header) { return &header; }));
}

PlainEntry Unpack(const Entry& entry) {
  return Convert<PlainEntry>(
      entry, [](std::string_view text) { return std::string(text); },
      [](const HeaderBlock& header) { return header.ToMap(); });
}

std::size_t EntryBytes(const Entry& e) {
  std::size_t bytes = sizeof(Entry) + HeaderBytes(e.Request.Headers) + HeaderBytes(e.Response.Headers);
  std::apply([&](const auto&... text) { ((bytes += text.size()), ...); }, Texts(e));
  return bytes;
}

void RequestHistory::Write(EntryPtr entry) {
  const std::size_t size = EntryBytes(*entry);
  // Entries the bound drops are released after the lock, where they are most often freed.
  boost::container::small_vector<EntryPtr, 2> dropped;
  std::lock_guard lock(mu_);
  data_.push_back(std::move(entry));
  sizes_.push_back(size);
  bytes_ += size;
  Notify(HistoryEvent{data_.back()});
  while (data_.size() > 1 && (data_.size() > limits_.maxEntries || bytes_ > limits_.maxBytes)) {
    bytes_ -= sizes_.front();
    dropped.push_back(std::move(data_.front()));
    data_.pop_front();
    sizes_.pop_front();
  }
  // Full once the bound has dropped an entry: the next write drops the front one.
  nextDropped_.store(dropped.empty() ? 0 : reinterpret_cast<std::uintptr_t>(data_.front().get()),
                     std::memory_order_relaxed);
}

void RequestHistory::PrefetchForWrite() const {
  EntryBlocks::OfThisThread().PrefetchKept();
  // Freeing the entry reads its shared state's counts and allocator, just before it, and the
  // allocator's header.
  if (const std::uintptr_t entry = nextDropped_.load(std::memory_order_relaxed); entry != 0) {
    __builtin_prefetch(reinterpret_cast<const char*>(entry - 48), 1);
    __builtin_prefetch(reinterpret_cast<const char*>(entry - 48 + 64), 1);
  }
}

std::vector<RequestHistory::EntryPtr> RequestHistory::Read() const {
  std::lock_guard lock(mu_);
  return {data_.begin(), data_.end()};
}

void RequestHistory::Reset() {
  std::deque<EntryPtr> old;
  {
    std::lock_guard lock(mu_);
    old.swap(data_);
    sizes_.clear();
    bytes_ = 0;
    nextDropped_.store(0, std::memory_order_relaxed);
    Notify(HistoryEvent{});
  }
  // The entries are freed here, outside the lock, unless a reader still holds them.
}

std::size_t RequestHistory::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

RequestHistory::ListenerId RequestHistory::Listen(Listener listener) {
  std::lock_guard lock(mu_);
  const ListenerId id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void RequestHistory::Unlisten(ListenerId id) {
  Listener gone;
  {
    std::lock_guard lock(mu_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    gone = std::move(it->second);
    listeners_.erase(it);
  }
  // What the listener captured is released outside the lock.
}

void RequestHistory::Notify(const HistoryEvent& event) {
  for (const auto& [id, listener] : listeners_) listener(event);
}

void RequestHistory::ExpectReplay(const std::string& requestID, std::string replayOf) {
  std::lock_guard lock(mu_);
  replays_[requestID] = std::move(replayOf);
  pendingReplays_.store(replays_.size(), std::memory_order_relaxed);
}

std::string RequestHistory::TakeReplayOf(const std::string& requestID) {
  std::lock_guard lock(mu_);
  auto it = replays_.find(requestID);
  if (it == replays_.end()) return {};
  std::string of = std::move(it->second);
  replays_.erase(it);
  pendingReplays_.store(replays_.size(), std::memory_order_relaxed);
  return of;
}

}  // namespace lumo::httpext
