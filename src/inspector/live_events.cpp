/*
 * Turns the history's change callbacks into a server-sent event answer for each open page. Serve
 * registers a Stream and a history listener whose Push fills the stream's queue; its loop sleeps
 * on the stream's wakeup, drains the queue and writes it out. The heartbeat, Stop and a departed
 * client signal that same wakeup, so the loop waits in one place for all of them. mu_ guards the
 * set of streams, and a stream's own mu guards its queue and lagged flag.
 */
#include "inspector/live_events.h"

#include <atomic>
#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "httpext/history_json.h"
#include "inspector/wakeup.h"

namespace lumo::inspector {

namespace asio = boost::asio;

struct LiveEvents::Stream {
  Wakeup wake;
  std::mutex mu;
  std::deque<httpext::HistoryEvent> queue;
  bool lagged = false;
  std::atomic<bool> done{false};

  // With 256 events queued, the 257th empties the queue and is dropped too, leaving only lagged
  // set. Later events are dropped until Serve takes the flag, so the page gets one lagged event
  // instead of a list with a gap.
  void Push(const httpext::HistoryEvent& event) {
    {
      std::lock_guard lock(mu);
      if (queue.size() >= kMaxQueuedEvents) {
        queue.clear();
        lagged = true;
      } else if (!lagged) {
        queue.push_back(event);
      }
    }
    wake.Signal();
  }

  void End() {
    done = true;
    wake.Signal();
  }
};

namespace {

// Heartbeat wakes the stream now and then until it is done; it holds the stream alive till then.
asio::awaitable<void> Heartbeat(std::shared_ptr<LiveEvents::Stream> stream, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stream->done) {
    timer.expires_after(every);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    stream->wake.Signal();
  }
}

std::string EventText(const httpext::HistoryEvent& event) {
  if (!event.entry) return "event: reset\ndata: {}\n\n";
  std::string out = "event: entry\ndata: ";
  // The entry's JSON escapes every line break, so it is one data line.
  httpext::AppendEntryJSON(out, *event.entry);
  out += "\n\n";
  return out;
}

}  // namespace

LiveEvents::LiveEvents(std::shared_ptr<httpext::RequestHistory> history, std::chrono::milliseconds heartbeat)
    : history_(std::move(history)), heartbeat_(heartbeat) {}

LiveEvents::~LiveEvents() { Stop(); }

void LiveEvents::Stop() {
  std::set<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    streams.swap(streams_);
  }
  for (const auto& s : streams) s->End();
}

httpext::Task<core::Status> LiveEvents::Serve(httpext::ResponseWriter& w, httpext::Request& r) {
  auto stream = std::make_shared<Stream>();
  {
    // Testing stopped_ and inserting under one lock leaves no gap for Stop: either it finds this
    // stream in the set, or Serve returns here.
    std::lock_guard lock(mu_);
    if (stopped_) co_return core::Status{};
    streams_.insert(stream);
  }
  const auto listener = history_->Listen([stream](const httpext::HistoryEvent& e) { stream->Push(e); });
  r.onClientGone = [stream] { stream->End(); };
  asio::co_spawn(co_await asio::this_coro::executor, Heartbeat(stream, heartbeat_), asio::detached);

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  core::Status st = co_await w.Write(": live\n\n");
  if (st) st = co_await w.Flush();
  while (st && !stream->done) {
    co_await stream->wake.Wait();
    std::deque<httpext::HistoryEvent> events;
    bool lagged = false;
    {
      std::lock_guard lock(stream->mu);
      events.swap(stream->queue);
      std::swap(lagged, stream->lagged);
    }
    std::string out;
    if (lagged) out = "event: lagged\ndata: {}\n\n";
    for (const auto& e : events) out += EventText(e);
    // A wakeup without events, as from the heartbeat, still writes a comment, since a failed write
    // or flush ends the loop.
    if (out.empty()) out = ": ping\n\n";
    st = co_await w.Write(out);
    if (st) st = co_await w.Flush();
  }
  history_->Unlisten(listener);
  // Sets done also when a failed write ended the loop, so that Heartbeat stops after its next tick
  // and lets go of the stream.
  stream->End();
  {
    std::lock_guard lock(mu_);
    streams_.erase(stream);
  }
  // A page that went away is the normal end of a stream, not a broken answer.
  co_return core::Status{};
}

}  // namespace lumo::inspector
