// Remote forwarding (RFC 4254 7): "tcpip-forward" listeners, "cancel-tcpip-forward", and the
// "forwarded-tcpip" channels the server opens for them. Channels for a forward we never asked
// for are refused, as the RFC requires.
#include <utility>  // before Asio with Boost 1.74 and GCC 12

#include <boost/asio/use_awaitable.hpp>

#include "logging/logger.h"
#include "ssh/mux.h"

namespace lumo::ssh {

namespace asio = boost::asio;

namespace {

bool IsWildcard(std::string_view address) {
  return address.empty() || address == "0.0.0.0" || address == "::" || address == "*" || address == "localhost";
}

}  // namespace

// Returns the first match in order of registration and skips listeners whose request has not been
// granted yet. The port stays 32 bits wide, so a wire value of 73616 does not match 8080, as it
// would after narrowing.
std::shared_ptr<ListenerState> Mux::FindListener(std::string_view address, std::uint32_t port) {
  for (auto& l : listeners_)
    if (l->active && !l->closed && l->port == port && (l->address == address || IsWildcard(l->address))) return l;
  return nullptr;
}

// A malformed message is returned as an error. A well-formed open that we decline is answered with
// a failure message and counts as success here.
core::Status Mux::HandleChannelOpen(ByteView payload) {
  auto open = ParseChannelOpen(payload);
  if (!open) return std::unexpected(open.error());
  auto refuse = [&](std::uint32_t reason, std::string_view why) {
    logging::Debug("SSH refused a {} channel: {}", SanitizeText(open->type, 64), why);
    QueueControl(EncodeOpenFailure(open->sender, reason, why));
    return core::Status{};
  };
  if (open->type != "forwarded-tcpip") return refuse(kOpenUnknownChannelType, "unknown channel type");
  auto fwd = ParseForwardedTcpip(open->typeData);
  if (!fwd) return std::unexpected(fwd.error());
  auto listener = FindListener(fwd->connectedAddress, fwd->connectedPort);
  if (!listener) return refuse(kOpenAdministrativelyProhibited, "no forward for address");
  // Both limits are inclusive: with maxChannels at 1024 and that many open, the next one is
  // refused. The backlog limit applies to each listener separately.
  if (openChannels_ >= config_.maxChannels || listener->backlog.size() >= config_.acceptBacklog)
    return refuse(kOpenResourceShortage, "too many channels");
  // With a maximum packet of 0 we could never send any data on the channel.
  if (open->maxPacket == 0) return refuse(kOpenConnectFailed, "maximum packet size 0");

  auto ch = NewChannel();
  ch->remoteId = open->sender;
  ch->remoteWindow = open->window;
  ch->remoteMaxPacket = open->maxPacket;
  // This must equal the window announced in the confirmation below, since it is our record of how
  // much the server may still send.
  ch->localWindow = ch->localWindowMax = config_.channelWindow;
  ch->connectedAddress = std::string(fwd->connectedAddress);
  // Nothing is lost in this cast, because FindListener has already matched the value against a
  // listener's port.
  ch->connectedPort = static_cast<std::uint16_t>(fwd->connectedPort);
  ch->originatorAddress = SanitizeText(fwd->originatorAddress, 256);
  ch->originatorPort = static_cast<std::uint16_t>(fwd->originatorPort);
  // The channel is confirmed before anyone accepts it, so the server may send data, up to the
  // window, while it waits in the backlog.
  QueueControl(EncodeOpenConfirmation(open->sender, ch->localId, config_.channelWindow, config_.channelMaxPacket));
  listener->backlog.push_back(std::move(ch));
  listener->event.Notify();
  return {};
}

asio::awaitable<core::Result<std::shared_ptr<RemoteListener>>> Mux::ListenTcpip(std::string address,
                                                                                 std::uint16_t port) {
  // Keeps the Mux alive while this coroutine is suspended.
  auto self = shared_from_this();
  // Relies on error_ being set whenever closed_ is true.
  if (closed_) co_return std::unexpected(*error_);
  auto listener = std::make_shared<ListenerState>(executor_);
  listener->address = address;
  listener->port = port;
  // Registered before the request goes out but not yet active, so FindListener ignores it until
  // the reply is in. A failure below removes it again.
  listeners_.push_back(listener);
  // The bound port is recorded by the reader as the reply arrives, so that a channel opened right
  // behind the reply already finds its listener.
  bool badReply = false;
  // badReply lives in this coroutine's frame, so the callback must not run after the coroutine has
  // ended.
  auto onReply = [listener, port, &badReply](bool accepted, ByteView data) {
    if (!accepted) return;
    if (port == 0) {
      WireReader r(data);
      std::uint32_t bound = r.U32();  // paramiko appends it even when not asked; extra bytes are ignored
      // The range is checked before narrowing: 65536 would otherwise turn into port 0.
      if (!r.Ok() || bound == 0 || bound > 65535) {
        badReply = true;
        return;
      }
      listener->port = static_cast<std::uint16_t>(bound);
    }
    listener->active = true;
  };
  auto reply = co_await SendRequest("tcpip-forward", true, EncodeForwardTail(address, port), onReply);
  std::string what = address + ":" + std::to_string(port);
  if (!reply || !reply->accepted || badReply) {
    std::erase(listeners_, listener);
    if (!reply) co_return std::unexpected(reply.error());
    if (badReply) co_return core::Fail("ssh: tcpip-forward " + what + ": the reply carries no valid port", kErrProtocol);
    co_return core::Fail("ssh: the server refused tcpip-forward for " + what);
  }
  // Hands over the recorded port, not the argument, which may be 0. Accept and CancelForward look
  // the listener up by this number.
  co_return std::make_shared<RemoteListener>(self, address, listener->port);
}

// Holding the state by shared pointer lets a waiting call still see closed after CancelForward has
// erased the listener from the list.
asio::awaitable<core::Result<std::shared_ptr<Channel>>> Mux::Accept(const std::string& address, std::uint16_t port) {
  auto self = shared_from_this();
  std::shared_ptr<ListenerState> listener;
  for (auto& l : listeners_)
    if (l->address == address && l->port == port) listener = l;
  while (listener && !closed_ && !listener->closed && listener->backlog.empty()) co_await listener->event.Wait();
  // Tested first so that the end of the connection is reported with its own cause, even if the
  // listener is closed too.
  if (closed_) co_return std::unexpected(*error_);
  if (!listener || listener->closed) co_return core::Fail("ssh: listener closed", kErrListenerClosed);
  // Notify wakes all waiters, but the loop rechecks the backlog and nothing suspends between that
  // check and the pop, so there is an element to take.
  auto ch = std::move(listener->backlog.front());
  listener->backlog.pop_front();
  co_return std::make_shared<Channel>(std::move(ch));
}

void Mux::CancelForward(const std::string& address, std::uint16_t port) {
  std::shared_ptr<ListenerState> listener;
  for (auto& l : listeners_)
    if (l->address == address && l->port == port) listener = l;
  if (!listener || listener->closed) return;
  // The flags are set before Notify so that woken Accept calls find the listener closed and do not
  // wait again.
  listener->closed = true;
  listener->active = false;
  // These channels were confirmed to the server but no Accept call took them, so they must be
  // closed here.
  for (auto& ch : listener->backlog) ChannelClose(ch);
  listener->backlog.clear();
  listener->event.Notify();
  std::erase(listeners_, listener);
  if (closed_ || !authenticated_) return;
  // The request asks for a reply, and SSH replies carry no identifier, so a placeholder has to
  // join the queue along with it.
  QueueControl(EncodeGlobalRequest("cancel-tcpip-forward", true, EncodeForwardTail(address, port)));
  replies_.push_back(std::make_shared<PendingReply>());  // keeps later replies in order; dropped
}

}  // namespace lumo::ssh
