#include "httpext/request_history.h"

namespace lumo::httpext {
namespace {

// Allocation and bookkeeping cost of a string or header field beyond its bytes; rough, but
// it keeps many tiny entries from slipping past the byte bound.
constexpr std::size_t kFieldOverheadBytes = 48;

std::size_t HeaderBytes(const HeaderMap& header) {
  std::size_t n = 0;
  for (const auto& field : header.Fields()) {
    n += kFieldOverheadBytes + field.name.size();
    for (const auto& value : field.values) n += kFieldOverheadBytes + value.size();
  }
  return n;
}

}  // namespace

std::size_t EntryBytes(const Entry& e) {
  return sizeof(Entry) + e.ID.size() + e.Request.Method.size() + e.Request.Path.size() + e.Request.UserAgent.size() +
         e.Request.RemoteAddr.size() + HeaderBytes(e.Request.Headers) + e.Response.Status.size() +
         e.Response.Body.size() + HeaderBytes(e.Response.Headers) + e.Tunnel.size();
}

void RequestHistory::Write(EntryPtr entry) {
  const std::size_t size = EntryBytes(*entry);
  std::lock_guard lock(mu_);
  data_.push_back(std::move(entry));
  sizes_.push_back(size);
  bytes_ += size;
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
  }
  // The entries are freed here, outside the lock, unless a reader still holds them.
}

std::size_t RequestHistory::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace lumo::httpext
