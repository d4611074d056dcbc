#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "client/channel_stream.h"

#include <array>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "core/running_on.h"
#include "ssh/channel.h"

namespace lumo::client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A gathered write, one buffer after another into the channel's queue; it ends at the first
// buffer the queue does not take whole. A stream has one outstanding at most, so it keeps one.
struct GatherWrite {
  std::array<asio::const_buffer, 8> buffers;
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t done = 0;
  httpext::ByteStream::Handler handler;
};

// What the SSH loop keeps of a stream: the channel, whether the server has closed it, and its
// read and write in progress. The handlers wait here, so that what the channel holds for them
// is a reference to this alone, small enough to need no allocation of its own.
struct ChannelEnd {
  explicit ChannelEnd(std::shared_ptr<ssh::Channel> c) : channel(std::move(c)) {}
  std::shared_ptr<ssh::Channel> channel;
  bool closing = false;
  httpext::ByteStream::Handler read;
  GatherWrite write;
  char scratch[512];
};

void WriteNext(const std::shared_ptr<ChannelEnd>& end) {
  const GatherWrite& now = end->write;
  end->channel->WriteSome(now.buffers[now.next], [end](error_code ec, std::size_t n) {
    GatherWrite& w = end->write;
    w.done += n;
    // Bytes taken are reported first; a failure shows at the next write.
    if (ec) return std::exchange(w.handler, nullptr)(w.done > 0 ? error_code() : ec, w.done);
    if (n < w.buffers[w.next].size() || ++w.next == w.count) return std::exchange(w.handler, nullptr)({}, w.done);
    WriteNext(end);
  });
}

// The server closing its end goes on the wire as the splice to a dialled connection sent it: EOF
// at once, and CLOSE once the node has ended its side too (its EOF or CLOSE, or anything more
// from the visitor, which a closed socket would have refused). So the node never sees our
// CLOSE while its own EOF may be on the way.
void CloseEnd(const std::shared_ptr<ChannelEnd>& end) {
  if (end->closing) return;
  end->closing = true;
  ssh::Channel& channel = *end->channel;
  channel.CancelRead();  // the server's own read, if any, fails as on a closed socket
  channel.ShutdownWrite();
  channel.ReadSome(asio::buffer(end->scratch), [end](error_code, std::size_t) { end->channel->Close(); });
}

// Completed without the channel, posted all the same: never inside the call.
void Fail(const std::shared_ptr<ChannelEnd>& end, httpext::ByteStream::Handler h, error_code ec) {
  asio::post(end->channel->get_executor(), [h = std::move(h), ec]() mutable { h(ec, 0); });
}

// Served on the channel's own loop, a call goes to the channel at once: the channel completes
// nothing inside the call that started it, so neither does the stream. From another thread it
// crosses to that loop first.
class ChannelStream final : public httpext::ByteStream {
 public:
  explicit ChannelStream(std::shared_ptr<ssh::Channel> channel)
      : executor_(channel->get_executor()), end_(std::make_shared<ChannelEnd>(std::move(channel))) {}

  // The last reference to the channel must go on its own loop: this thread keeps none.
  ~ChannelStream() override {
    OnLoop([end = std::move(end_)] { CloseEnd(end); });
  }

  void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
    OnLoop([end = end_, buffer, h = std::move(handler)]() mutable {
      if (end->closing) return Fail(end, std::move(h), asio::error::operation_aborted);
      end->read = std::move(h);
      end->channel->ReadSome(buffer, [end](error_code ec, std::size_t n) {
        // A dialled connection ends with a FIN whichever way its channel went, so the server
        // sees a lost tunnel as the end of the stream here too.
        std::exchange(end->read, nullptr)(ec == asio::error::connection_aborted ? asio::error::eof : ec, n);
      });
    });
  }

  void WriteSome(std::span<const asio::const_buffer> buffers, Handler handler) override {
    std::array<asio::const_buffer, 8> taken;
    std::size_t count = 0;
    for (const auto& b : buffers) {
      if (count == taken.size()) break;
      if (b.size() != 0) taken[count++] = b;
    }
    OnLoop([end = end_, taken, count, h = std::move(handler)]() mutable {
      if (end->closing) return Fail(end, std::move(h), asio::error::broken_pipe);
      if (count == 0) return Fail(end, std::move(h), {});
      end->write = GatherWrite{.buffers = taken, .count = count, .handler = std::move(h)};
      WriteNext(end);
    });
  }

  void CancelRead() override {
    OnLoop([end = end_] {
      if (!end->closing) end->channel->CancelRead();
    });
  }

  void Close() override {
    OnLoop([end = end_] { CloseEnd(end); });
  }

  [[nodiscard]] asio::any_io_executor Home() const override { return executor_; }

 private:
  template <class Work>
  void OnLoop(Work&& work) {
    if (core::RunningOn(executor_)) return work();
    asio::post(executor_, std::forward<Work>(work));
  }

  asio::any_io_executor executor_;
  std::shared_ptr<ChannelEnd> end_;  // touched only on the executor
};

}  // namespace

std::unique_ptr<httpext::ByteStream> MakeChannelStream(std::shared_ptr<ssh::Channel> channel) {
  return std::make_unique<ChannelStream>(std::move(channel));
}

}  // namespace lumo::client
