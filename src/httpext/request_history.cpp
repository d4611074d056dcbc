#include "httpext/request_history.h"

namespace lumo::httpext {
namespace {

// Allocation and bookkeeping cost of a string or header field beyond its bytes; rough, but
// it keeps many tiny entries from slipping past the byte bound.
constexpr std::size_t kFieldOverheadBytes = 48;

std::size_t HeaderBytes(const HeaderBlock& header) {
  return kFieldOverheadBytes * (header.FieldCount() + header.ValueCount()) + header.TextBytes();
}

}  // namespace

std::size_t EntryBytes(const Entry& e) {
  return sizeof(Entry) + e.ID.size() + e.Request.Method.size() + e.Request.Path.size() + e.Request.UserAgent.size() +
         e.Request.RemoteAddr.size() + HeaderBytes(e.Request.Headers) + e.Request.Query.size() +
         e.Request.Body.size() + e.ReplayOf.size() + e.Response.Status.size() +
         e.Response.Body.size() + HeaderBytes(e.Response.Headers) + e.Tunnel.size();
}

void RequestHistory::Write(EntryPtr entry) {
  const std::size_t size = EntryBytes(*entry);
  std::lock_guard lock(mu_);
  data_.push_back(std::move(entry));
  sizes_.push_back(size);
  bytes_ += size;
  Notify(HistoryEvent{data_.back()});
  while (data_.size() > 1 && (data_.size() > limits_.maxEntries || bytes_ > limits_.maxBytes)) {
    bytes_ -= sizes_.front();
    data_.pop_front();
    sizes_.pop_front();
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
