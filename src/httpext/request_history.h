// RequestHistory keeps the requests that passed the front, oldest first, for the inspector.
// It is shared by the history handler (appends) and the inspector (reads, resets); every
// operation takes one lock, and entries never change once appended, so a reader encodes
// what Read handed out after the lock is released.
//
// Bounds: a visitor of the public URL decides how many requests arrive and how big they
// are, so the history holds at most maxEntries entries and about maxBytes of them,
// dropping the oldest first. The newest entry is always kept, even alone over the bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpext/header_map.h"

namespace lumo::httpext {

struct EntryRequest {
  std::string Method;
  std::string Path;  // decoded, without the query
  std::string UserAgent;
  std::string RemoteAddr;  // FirstSourceIP, or ""
  HeaderMap Headers;
};

struct EntryResponse {
  std::string Status;  // reason phrase; "" for a code without one
  int StatusCode = 0;
  std::string Body;  // the bytes sent, or kSkippedBody
  std::int64_t BodySize = 0;
  HeaderMap Headers;
};

struct Entry {
  std::string ID;
  std::chrono::nanoseconds Duration{0};
  EntryRequest Request;
  EntryResponse Response;
  std::chrono::sys_time<std::chrono::nanoseconds> CreateTime;
  // Tunnel names the tunnel the request came through when one process runs several; empty
  // otherwise, and then left out of the JSON.
  std::string Tunnel;
};

inline constexpr std::string_view kSkippedBody = "<skipped>";

struct HistoryLimits {
  // Enough for a long debugging session; small enough that the client stays light.
  std::size_t maxEntries = 10'000;
  std::size_t maxBytes = std::size_t{64} << 20;
};

// EntryBytes estimates the memory an entry holds: its texts plus a fixed cost per field.
[[nodiscard]] std::size_t EntryBytes(const Entry& entry);

class RequestHistory {
 public:
  using EntryPtr = std::shared_ptr<const Entry>;

  explicit RequestHistory(HistoryLimits limits = {}) : limits_(limits) {}

  void Write(EntryPtr entry);
  // Read gives the entries at the moment of the call; later writes and resets leave the
  // returned list alone.
  [[nodiscard]] std::vector<EntryPtr> Read() const;
  void Reset();

  // Bytes is the current estimate the byte bound is checked against.
  [[nodiscard]] std::size_t Bytes() const;

 private:
  HistoryLimits limits_;
  mutable std::mutex mu_;
  std::deque<EntryPtr> data_;
  std::deque<std::size_t> sizes_;
  std::size_t bytes_ = 0;
};

}  // namespace lumo::httpext
