// The inspector's live route, /v1/events: the history's changes as server-sent events, so
// that an open page follows new requests without asking again.
//
//   event: entry    data: the new entry's JSON, as /v1/history writes it
//   event: reset    data: {}     (the history was cleared)
//   event: lagged   data: {}     (the page fell behind by more than kMaxQueuedEvents: read
//                                 /v1/history again)
//   ": ping" comments every heartbeat, so that a page that went away is noticed.
//
// LiveEvents also ends every stream when the inspector stops, which would otherwise wait for
// the pages to leave.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "httpext/handler.h"
#include "httpext/request_history.h"

namespace lumo::inspector {

// A page that is this far behind gets one "lagged" in place of the events it missed.
inline constexpr std::size_t kMaxQueuedEvents = 256;
inline constexpr std::chrono::seconds kLiveHeartbeat{15};

class LiveEvents {
 public:
  struct Stream;

  explicit LiveEvents(std::shared_ptr<httpext::RequestHistory> history,
                      std::chrono::milliseconds heartbeat = kLiveHeartbeat);
  ~LiveEvents();

  // Serve streams the events until the page leaves or Stop is called.
  httpext::Task<core::Status> Serve(httpext::ResponseWriter& w, httpext::Request& r);
  // Stop ends every stream, and every later one at once.
  void Stop();

 private:
  std::shared_ptr<httpext::RequestHistory> history_;
  std::chrono::milliseconds heartbeat_;
  std::mutex mu_;
  std::set<std::shared_ptr<Stream>> streams_;
  bool stopped_ = false;
};

}  // namespace lumo::inspector
