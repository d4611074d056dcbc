#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include "client/channel_stream.h"

#include <array>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "ssh/channel.h"

namespace lumo::client {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A gathered write, one buffer after another into the channel's queue; it ends at the first
// buffer the queue does not take whole.
struct GatherWrite {
  std::shared_ptr<ssh::Channel> channel;
  std::array<asio::const_buffer, 8> buffers;
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t done = 0;
  httpext::ByteStream::Handler handler;
};

void WriteNext(std::unique_ptr<GatherWrite> w) {
  ssh::Channel& channel = *w->channel;
  const asio::const_buffer buffer = w->buffers[w->next];
  channel.async_write_some(buffer, [w = std::move(w)](error_code ec, std::size_t n) mutable {
    w->done += n;
    // Bytes taken are reported first; a failure shows at the next write.
    if (ec) return w->handler(w->done > 0 ? error_code() : ec, w->done);
    if (n < w->buffers[w->next].size() || ++w->next == w->count) return w->handler({}, w->done);
    WriteNext(std::move(w));
  });
}

// What the SSH loop keeps of a stream: the channel, and whether the server has closed it.
struct ChannelEnd {
  explicit ChannelEnd(std::shared_ptr<ssh::Channel> c) : channel(std::move(c)) {}
  std::shared_ptr<ssh::Channel> channel;
  bool closing = false;
  char scratch[512];
};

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
  channel.async_read_some(asio::buffer(end->scratch),
                          [end](error_code, std::size_t) { end->channel->Close(); });
}

class ChannelStream final : public httpext::ByteStream {
 public:
  explicit ChannelStream(std::shared_ptr<ssh::Channel> channel)
      : executor_(channel->get_executor()), end_(std::make_shared<ChannelEnd>(std::move(channel))) {}

  // The last reference to the channel must go on its own loop: this thread keeps none.
  ~ChannelStream() override {
    asio::post(executor_, [end = std::move(end_)] { CloseEnd(end); });
  }

  void ReadSome(asio::mutable_buffer buffer, Handler handler) override {
    asio::post(executor_, [end = end_, buffer, h = std::move(handler)]() mutable {
      if (end->closing) return h(asio::error::operation_aborted, 0);
      end->channel->async_read_some(buffer, [h = std::move(h)](error_code ec, std::size_t n) mutable {
        // A dialled connection ends with a FIN whichever way its channel went, so the server
        // sees a lost tunnel as the end of the stream here too.
        h(ec == asio::error::connection_aborted ? asio::error::eof : ec, n);
      });
    });
  }

  void WriteSome(std::span<const asio::const_buffer> buffers, Handler handler) override {
    auto w = std::make_unique<GatherWrite>();
    for (const auto& b : buffers) {
      if (w->count == w->buffers.size()) break;
      if (b.size() != 0) w->buffers[w->count++] = b;
    }
    w->handler = std::move(handler);
    asio::post(executor_, [end = end_, w = std::move(w)]() mutable {
      if (end->closing) return w->handler(asio::error::broken_pipe, 0);
      if (w->count == 0) return w->handler({}, 0);
      w->channel = end->channel;
      WriteNext(std::move(w));
    });
  }

  void CancelRead() override {
    asio::post(executor_, [end = end_] {
      if (!end->closing) end->channel->CancelRead();
    });
  }

  void Close() override {
    asio::post(executor_, [end = end_] { CloseEnd(end); });
  }

  [[nodiscard]] asio::any_io_executor Home() const override { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<ChannelEnd> end_;  // touched only on the executor
};

}  // namespace

std::unique_ptr<httpext::ByteStream> MakeChannelStream(std::shared_ptr<ssh::Channel> channel) {
  return std::make_unique<ChannelStream>(std::move(channel));
}

}  // namespace lumo::client
